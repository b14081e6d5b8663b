// libvarnex.so is the module library linked whole; its exported surface is
// fixed by libvarnex.map (the C_ entry points and E_GetAuxFunctionList).
