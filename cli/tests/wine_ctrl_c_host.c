/* Under Wine: runs the flasher on a console of this program's own, presses
 * Ctrl-C on that console once the first record has gone out (its frame
 * traced by -v), or once a line holding TEXT has come on its stderr, and
 * reports what the flasher did. With TEXT empty, the flasher's stdin is a
 * pipe given the start of a HEX file and kept open, and Ctrl-C comes once
 * the flasher has taken what is in it (SAMPLE: -).
 *   wine_ctrl_c_host.exe VELLIX.EXE SAMPLE.HEX STDOUT-FILE [TEXT [OPTION...]]
 * OPTIONs go to the flasher before its command. The flasher's stdout goes
 * to STDOUT-FILE, the simulated device's log to STDOUT-FILE.log, its stderr
 * to ours; the last line on our stdout is "exit N". */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: wine_ctrl_c_host VELLIX SAMPLE STDOUT-FILE [TEXT [OPTION...]]\n");
        return 2;
    }
    const char* trigger = argc > 4 ? argv[4] : "> 01 03 ";
    char options[2048] = "";
    for (int i = 5; i < argc; ++i) {
        const size_t used = strlen(options);
        snprintf(options + used, sizeof options - used, " \"%s\"", argv[i]);
    }
    /* A console that Ctrl-C can be sent on. */
    FreeConsole();
    if (!AllocConsole()) {
        fprintf(stderr, "no console: %lu\n", GetLastError());
        return 2;
    }

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE errRead, errWrite;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return 2;
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const int feedStdin = argc > 4 && argv[4][0] == 0;
    HANDLE inRead = NULL, inWrite = NULL;
    if (feedStdin) {
        if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return 2;
        SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE out = CreateFileA(argv[3], GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) return 2;

    /* A second a reply, so that Ctrl-C lands while the first record's is awaited. */
    char cmd[4096];
    snprintf(cmd, sizeof cmd,
             "\"%s\" --simulate --sim-realtime --sim-reply-ms 1000 --sim-log \"%s.log\" -v --json%s flash \"%s\"", argv[1],
             argv[3], options, argv[2]);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = feedStdin ? inRead : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "cannot start the flasher: %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(errWrite);
    CloseHandle(out);
    /* Ignored here, only now: a child would inherit it. */
    SetConsoleCtrlHandler(NULL, TRUE);

    char line[1024];
    size_t used = 0;
    int pressed = 0;
    if (feedStdin) {
        const char part[] = ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
        DWORD n = 0;
        WriteFile(inWrite, part, sizeof part - 1, &n, NULL);
        DWORD unread = 1;
        for (int i = 0; i < 1200 && PeekNamedPipe(inRead, NULL, 0, NULL, &unread, NULL) && unread > 0; ++i) Sleep(50);
        pressed = 1;
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) fprintf(stderr, "Ctrl-C not sent: %lu\n", GetLastError());
        /* A flasher that goes on reading is given the end of its input, so that it ends. */
        if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
            CloseHandle(inWrite);
            inWrite = NULL;
        }
    }
    for (;;) {
        char c;
        DWORD n = 0;
        if (!ReadFile(errRead, &c, 1, &n, NULL) || n == 0) break;
        fputc(c, stderr);
        if (c != '\n') {
            if (used < sizeof line - 1) line[used++] = c;
            continue;
        }
        line[used] = 0;
        used = 0;
        if (!pressed && strstr(line, trigger) != NULL) {
            pressed = 1;
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) fprintf(stderr, "Ctrl-C not sent: %lu\n", GetLastError());
        }
    }
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 99);
        fprintf(stderr, "the flasher did not stop\n");
    }
    if (inWrite != NULL) CloseHandle(inWrite);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    printf("exit %lu\n", code);
    return pressed ? 0 : 1;
}
