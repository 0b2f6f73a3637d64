// The console's events as stop requests: the handler SignalWatcher registers with
// SetConsoleCtrlHandler, open to tests where no console can send events (Wine without one).
#pragma once

#include <windows.h>

namespace brindle::platform::win32 {

// The signal number a console event stands for; 0 for an event that asks for no stop.
int SignalOfConsoleEvent(DWORD event);

// Hands the event to the SignalWatcher there is; FALSE (the next handler's turn) when there is
// none or the event asks for no stop. Waits for the end of the process after a close, logoff
// or shutdown event, which the system ends the process after otherwise.
BOOL WINAPI OnConsoleEvent(DWORD event);

}  // namespace brindle::platform::win32
