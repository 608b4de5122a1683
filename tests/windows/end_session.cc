// Ends the session for the ferrowyn-client of this desktop as Windows does
// at log-off to a program that has loaded user32.dll: WM_QUERYENDSESSION,
// then WM_ENDSESSION to its top-level window, each sent and waited for.
// Exit status 0 once the client took both; the second returns only when
// the client has stopped (or after its budget).
#include <windows.h>

int main() {
  HWND window = nullptr;
  // The client makes its window at start; it may not be there yet.
  for (int attempt = 0; attempt < 100 && !window; ++attempt) {
    window = FindWindowW(L"ferrowyn-client-session", nullptr);
    if (!window) Sleep(50);
  }
  if (!window) return 2;
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5'000, &result) || !result)
    return 3;
  if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10'000, &result)) return 4;
  return 0;
}
