#!/usr/bin/python3
"""One process that stays: prints "empty" once its slots show no token,
then, at a line on its standard input, waits for a token to be recognised
and prints "found" (or "FAIL ..." after 30 s).
    libusb_token_comes.py MODULE"""
import sys
import time

import PyKCS11

from libusb_slots import recognised

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])


print("found" if recognised(lib) else "empty", flush=True)
sys.stdin.readline()
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    if recognised(lib):
        print("found", flush=True)
        sys.exit(0)
    time.sleep(0.05)
print("FAIL no token recognised within 30 s", flush=True)
sys.exit(1)
