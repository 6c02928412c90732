// Windows test helper: goes through an installer's pages as a user clicks
// through them, and writes what each page shows, in UTF-8:
//
//   page TITLE        the window's title, as each page settles
//   text TEXT         each visible control's text
//   check TEXT 0|1    each visible check box and whether it is checked
//   message TEXT      the text of a message box it shows
//   seen TEXT         at the end, each text any control showed at any look,
//                     such as a progress page's passing lines
//   exit STATUS       the installer's exit status, at the end
//
// On each page it clicks the default button (Next, Install, Finish) once
// the page has settled; a check box is cleared first, so that the finish
// page opens nothing. A message box is answered with Cancel where it has
// one, else with OK. MEASCONV_TEST_INSTALLER names the installer (or an
// uninstaller); its command line is that name, followed by
// MEASCONV_TEST_INSTALLER_ARGUMENTS where that is set.

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <windows.h>

namespace {

constexpr std::size_t TEXT_SIZE = 8192;
constexpr std::size_t PAGE_SIZE = 65536;
constexpr int NEXT_BUTTON = 1;
// A page that never settles, or an installer that never ends, is a
// failure of the test after this long, not a wait of its own.
constexpr DWORD GIVE_UP_AFTER_MS = 600000;
constexpr DWORD POLL_MS = 100;

wchar_t page[PAGE_SIZE];
wchar_t settled_page[PAGE_SIZE];
wchar_t shown_page[PAGE_SIZE];
wchar_t text[TEXT_SIZE];
wchar_t seen[PAGE_SIZE];
std::size_t seen_length;
char utf8[TEXT_SIZE * 3];
std::size_t page_length;
DWORD installer_id;
HWND installer_window;
HWND message_box;

void append(const wchar_t* part)
{
    const std::size_t length = std::wcslen(part);
    if (page_length + length + 1 >= PAGE_SIZE)
        return;
    std::wmemcpy(page + page_length, part, length + 1);
    page_length += length;
}

void write_utf8(const wchar_t* lines)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, lines, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (length > 1)
        (void)std::fwrite(utf8, 1, static_cast<std::size_t>(length - 1), stdout);
    (void)std::fflush(stdout);
}

bool is_check_box(HWND control)
{
    wchar_t kind[32];
    if (GetClassNameW(control, kind, 32) == 0 || _wcsicmp(kind, L"Button") != 0)
        return false;
    const LONG_PTR style = GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK;
    return style == BS_CHECKBOX || style == BS_AUTOCHECKBOX;
}

// Each text once, on a line of its own: seen begins with a line end, so
// that "\nTEXT\n" finds any of them.
void remember(const wchar_t* shown)
{
    static wchar_t line[TEXT_SIZE + 2];
    (void)std::swprintf(line, TEXT_SIZE + 2, L"\n%ls\n", shown);
    for (wchar_t* c = line + 1; c[1] != L'\0'; ++c)
        *c = *c == L'\r' || *c == L'\n' ? L' ' : *c;
    const std::size_t length = std::wcslen(line);
    if (seen_length == 0)
        seen[seen_length++] = L'\n';
    if (std::wcsstr(seen, line) != nullptr || seen_length + length >= PAGE_SIZE)
        return;
    std::wmemcpy(seen + seen_length, line + 1, length);
    seen_length += length - 1;
}

BOOL CALLBACK add_control(HWND control, LPARAM)
{
    if (IsWindowVisible(control) == 0 || GetWindowTextW(control, text, TEXT_SIZE) == 0)
        return TRUE;
    remember(text);
    if (is_check_box(control)) {
        append(L"check ");
        append(text);
        append(SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? L" 1\n" : L" 0\n");
    } else {
        append(L"text ");
        append(text);
        append(L"\n");
    }
    return TRUE;
}

BOOL CALLBACK find_installer_window(HWND window, LPARAM)
{
    DWORD owner = 0;
    (void)GetWindowThreadProcessId(window, &owner);
    if (owner != installer_id || IsWindowVisible(window) == 0)
        return TRUE;
    if (GetWindow(window, GW_OWNER) != nullptr)
        message_box = window;
    else
        installer_window = window;
    return TRUE;
}

BOOL CALLBACK add_message_text(HWND control, LPARAM)
{
    wchar_t kind[32];
    if (GetClassNameW(control, kind, 32) != 0 && _wcsicmp(kind, L"Static") == 0 &&
        GetWindowTextW(control, text, TEXT_SIZE) != 0) {
        for (wchar_t* c = text; *c != L'\0'; ++c)
            *c = *c == L'\r' || *c == L'\n' ? L' ' : *c;
        append(L"message ");
        append(text);
        append(L"\n");
    }
    return TRUE;
}

// A message box is written once and answered: Cancel where it has one.
void answer_message_box()
{
    page_length = 0;
    page[0] = L'\0';
    (void)EnumChildWindows(message_box, add_message_text, 0);
    write_utf8(page);
    const int answer = GetDlgItem(message_box, IDCANCEL) != nullptr ? IDCANCEL : IDOK;
    (void)PostMessageW(message_box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED),
                       reinterpret_cast<LPARAM>(GetDlgItem(message_box, answer)));
    const HWND answered = message_box;
    const ULONGLONG give_up = GetTickCount64() + GIVE_UP_AFTER_MS;
    while (IsWindow(answered) != 0 && GetTickCount64() < give_up)
        Sleep(POLL_MS);
}

// The page as it is now, into page; false where no window is shown or a
// message box was answered instead.
bool read_page()
{
    installer_window = nullptr;
    message_box = nullptr;
    (void)EnumWindows(find_installer_window, 0);
    if (message_box != nullptr) {
        answer_message_box();
        return false;
    }
    if (installer_window == nullptr)
        return false;
    page_length = 0;
    page[0] = L'\0';
    (void)GetWindowTextW(installer_window, text, TEXT_SIZE);
    append(L"page ");
    append(text);
    append(L"\n");
    (void)EnumChildWindows(installer_window, add_control, 0);
    return true;
}

BOOL CALLBACK clear_check_box(HWND control, LPARAM)
{
    if (IsWindowVisible(control) != 0 && is_check_box(control) &&
        SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED)
        (void)SendMessageW(control, BM_CLICK, 0, 0);
    return TRUE;
}

// A settled page (the same on two looks in a row) with its default button
// enabled is written once and left by that button.
void act_on_page()
{
    const bool settled = std::wcscmp(page, settled_page) == 0;
    std::wmemcpy(settled_page, page, page_length + 1);
    HWND next = GetDlgItem(installer_window, NEXT_BUTTON);
    if (!settled || next == nullptr || IsWindowEnabled(next) == 0 || IsWindowVisible(next) == 0 ||
        std::wcscmp(page, shown_page) == 0)
        return;
    write_utf8(page);
    std::wmemcpy(shown_page, page, page_length + 1);
    (void)EnumChildWindows(installer_window, clear_check_box, 0);
    (void)PostMessageW(installer_window, WM_COMMAND, MAKEWPARAM(NEXT_BUTTON, BN_CLICKED),
                       reinterpret_cast<LPARAM>(next));
}

} // namespace

int main()
{
    static wchar_t command_line[TEXT_SIZE];
    const wchar_t* installer = _wgetenv(L"MEASCONV_TEST_INSTALLER");
    const wchar_t* arguments = _wgetenv(L"MEASCONV_TEST_INSTALLER_ARGUMENTS");
    if (arguments == nullptr)
        arguments = L"";
    if (installer == nullptr || std::wcslen(installer) + std::wcslen(arguments) + 4 >= TEXT_SIZE)
        return 100;
    (void)std::swprintf(command_line, TEXT_SIZE, *arguments != L'\0' ? L"\"%ls\" %ls" : L"\"%ls\"%ls",
                        installer, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process) == 0)
        return 101;
    installer_id = process.dwProcessId;
    const ULONGLONG give_up = GetTickCount64() + GIVE_UP_AFTER_MS;
    while (WaitForSingleObject(process.hProcess, POLL_MS) == WAIT_TIMEOUT) {
        if (GetTickCount64() > give_up) {
            (void)TerminateProcess(process.hProcess, 103);
            break;
        }
        if (read_page())
            act_on_page();
    }
    DWORD status = 102;
    (void)GetExitCodeProcess(process.hProcess, &status);
    for (const wchar_t* line = seen; *line != L'\0';) {
        const wchar_t* end = std::wcschr(line, L'\n');
        if (end == nullptr)
            break;
        if (end > line) {
            std::wmemcpy(text, line, static_cast<std::size_t>(end - line));
            text[end - line] = L'\0';
            write_utf8(L"seen ");
            write_utf8(text);
            write_utf8(L"\n");
        }
        line = end + 1;
    }
    std::printf("exit %lu\n", static_cast<unsigned long>(status));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
