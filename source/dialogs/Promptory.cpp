// libPromptory.so: the exported functions live in the dispatch library,
// linked in whole; this unit only gives the shared library its own source.
