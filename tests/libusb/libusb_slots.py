"""What the libusb test clients ask of a loaded module's slots."""
import PyKCS11


def recognised(lib):
    # Present is not enough: the slot shows the token while it attaches it.
    for slot in lib.getSlotList(tokenPresent=True):
        try:
            lib.getTokenInfo(slot)
            return True
        except PyKCS11.PyKCS11Error:
            pass
    return False
