// Linked into every target of the AddressSanitizer builds. Mesa's GLX probes its software
// driver by loading and unloading it while a GL window is created; the driver's one-time
// setup stays allocated after the unload, so its blocks have no module LeakSanitizer can
// name and no suppression can reach them (whole stacks would need the slow unwinder,
// which deadlocks with Mesa's dlopen). A process that has loaded Mesa's GLX therefore
// skips the leak check at exit; every other process keeps it.
#include <dlfcn.h>

extern "C" int __lsan_is_turned_off();

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
    void* glx = dlopen("libGLX_mesa.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glx == nullptr) return 0;
    dlclose(glx);
    return 1;
}
