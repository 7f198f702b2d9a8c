// liborvanevfs.so is made of the subsystem libraries linked whole; this file
// only gives the shared library target a source of its own.
