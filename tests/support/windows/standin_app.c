/* The application the Windows tests install and update: a GUI program that
   carries the file version it was built with (see standin_app.rc), notes
   each start in the file named by TESSALINE_STANDIN_LOG and then pumps
   messages until it is ended, as Tessaline.exe would. A program that never
   waited for messages would hold up every WinExec-style start for 30 s. */
#include <windows.h>
#ifdef STANDIN_REFUSES_TERMINATION
#include <aclapi.h>
#endif

#include <string.h>

#ifndef STANDIN_VERSION
#error "build with -DSTANDIN_VERSION=\"A.B.C.D\""
#endif

static void NoteStart(void) {
  wchar_t logPath[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(L"TESSALINE_STANDIN_LOG", logPath, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return;
  /* One write of a whole line, appended: starts of several copies do not mix. */
  char line[128];
  const int size = wsprintfA(line, "started %s %lu\r\n", STANDIN_VERSION, (unsigned long)GetCurrentProcessId());
  HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, (DWORD)size, &written, NULL);
  CloseHandle(log);
}

#ifdef STANDIN_REFUSES_TERMINATION
/* An application nobody may end, as one running elevated is for an updater
   that is not: its process grants every right but PROCESS_TERMINATE, so
   taskkill /F cannot end it (Wine's says it cannot find it, Windows' that
   access is denied). */
static void RefuseTermination(void) {
  SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
  PSID everyone = NULL;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return;
  EXPLICIT_ACCESSW entries[2];
  ZeroMemory(entries, sizeof entries);
  entries[0].grfAccessPermissions = PROCESS_TERMINATE;
  entries[0].grfAccessMode = DENY_ACCESS;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[0].Trustee.ptstrName = (LPWSTR)everyone;
  entries[1] = entries[0];
  entries[1].grfAccessPermissions = PROCESS_ALL_ACCESS & ~PROCESS_TERMINATE;
  entries[1].grfAccessMode = GRANT_ACCESS;
  PACL acl = NULL;
  if (SetEntriesInAclW(2, entries, NULL, &acl) == ERROR_SUCCESS) {
    SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, NULL, NULL, acl, NULL);
    LocalFree(acl);
  }
  FreeSid(everyone);
}
#endif

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  (void)instance;
  (void)previous;
  (void)commandLine;
  (void)show;
  MSG message;
  /* The queue exists from the first message call on; the start is noted
     after it, so a test that sees the line can end the program at once. */
  PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE);
#ifdef STANDIN_REFUSES_TERMINATION
  RefuseTermination();
#endif
  NoteStart();
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
