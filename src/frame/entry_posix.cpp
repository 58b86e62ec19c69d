#include "frame/output.h"

// The shared object's hooks at load and unload (dlopen and dlclose, or the start and end of the
// program): the output stream is bound before any call and written out after the last.
namespace {

__attribute__((constructor)) void BindOutputAtLoad() { frame::BindStandardOutput(); }

// At exit other threads may still run, and one may be inside Print holding the lock: the text is written
// out without waiting for it, as Windows does at process end.
__attribute__((destructor)) void ReleaseOutputAtUnload() { frame::ReleaseOutputWithoutWaiting(); }

} // namespace
