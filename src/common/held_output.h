// Output a thread holds back from standard output, which the console log
// shares.
#pragma once

namespace callvane::log {

// A thread that holds bytes back from standard output (the replay's echo,
// written in runs of lines) registers how to put them out; its own console
// entries then write them first, so each entry keeps its place among them.
// Null unregisters. Entries of other threads are not ordered with that
// thread's output anyway.
void setHeldOutput(void (*flush)(void* context), void* context);

}  // namespace callvane::log
