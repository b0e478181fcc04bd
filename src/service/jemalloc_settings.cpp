// Read by jemalloc when it starts: its background thread returns freed
// pages to the system within seconds, also while the daemon is idle.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
