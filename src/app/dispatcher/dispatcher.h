// The command dispatcher: the whole command surface between the page and the back end. It matches
// a call's name exactly against the command table, reads the arguments, runs the body (a quick
// synchronous one at once on the calling thread; an asynchronous one as a task of the runtime; the
// key commands one at a time in call order on the runtime's serial lane; a call of the file
// manager on the blocking pool) and answers through the call. Called on the main-loop thread.
#pragma once

#include "platform/ipc/ipc.h"

namespace app::dispatcher {

// True when the name is one of the commands, whatever becomes of its arguments (the call is then
// answered, now or from the task); false for any other name, leaving the call unanswered.
bool invoke_handler(platform::Invoke invoke);

} // namespace app::dispatcher
