// Stands in for setting a file's DACL in a test build on Windows, where
// Wine's disks never refuse it: MEASCONV_TEST_SECURITY_RESULTS lists the
// results the settings get, one a setting ("50,0"), and those after them
// set the DACL as the system does. And for the old data file's owner and
// mandatory label, which Wine keeps none of: MEASCONV_TEST_OLD_OWNER_AND_LABEL
// gives them in SDDL ("O:S-1-5-21-1-2-3-1001", "S:(ML;;NW;;;LW)"), the
// owner the system gives where it names none. MEASCONV_TEST_LABEL_RESULT
// is the error a question for the label gets ("5"), as from a share that
// answers for the owner alone. MEASCONV_TEST_BESIDE_RESULT is the error
// that making a temporary beside the data file gets ("5"), as in a folder
// that takes no new file; MEASCONV_TEST_TEMPORARY_LOG names a file that
// each temporary asked for adds a line to: "beside: " or "temporary
// folder: " (the user's), then the DACL it was to be made with, in SDDL,
// or "none".

#include "windows/data_file_steps.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

const char* next_result = nullptr;

// The SDDL of the owner the system gives, then the scripted one.
char scripted_sddl[4096];

bool is_in_temporary_folder(const wchar_t* name)
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    return length > 0 && length <= MAX_PATH && _wcsnicmp(name, folder, length) == 0;
}

void log_temporary(const char* where, const SECURITY_ATTRIBUTES* security)
{
    const char* log = std::getenv("MEASCONV_TEST_TEMPORARY_LOG");
    std::FILE* file = log != nullptr ? std::fopen(log, "ab") : nullptr;
    if (file == nullptr)
        return;
    char* sddl = nullptr;
    if (security != nullptr && security->lpSecurityDescriptor != nullptr)
        (void)ConvertSecurityDescriptorToStringSecurityDescriptorA(
            security->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr);
    (void)std::fprintf(file, "%s: %s\n", where, sddl != nullptr ? sddl : "none");
    LocalFree(sddl);
    (void)std::fclose(file);
}

} // namespace

DWORD set_dacl(HANDLE file, SECURITY_INFORMATION information, PACL dacl)
{
    if (next_result == nullptr)
        next_result = std::getenv("MEASCONV_TEST_SECURITY_RESULTS");
    if (next_result == nullptr || *next_result == '\0')
        return SetSecurityInfo(file, SE_FILE_OBJECT, information, nullptr, nullptr, dacl, nullptr);
    char* end = nullptr;
    const unsigned long result = std::strtoul(next_result, &end, 10);
    next_result = *end == ',' ? end + 1 : end;
    return result;
}

DWORD owner_and_label_of(HANDLE look, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR* descriptor)
{
    const char* label_result = std::getenv("MEASCONV_TEST_LABEL_RESULT");
    if (label_result != nullptr && (information & LABEL_SECURITY_INFORMATION) != 0)
        return std::strtoul(label_result, nullptr, 10);
    const DWORD error =
        GetSecurityInfo(look, SE_FILE_OBJECT, information, nullptr, nullptr, nullptr, nullptr, descriptor);
    const char* scripted = std::getenv("MEASCONV_TEST_OLD_OWNER_AND_LABEL");
    if (scripted == nullptr || error != ERROR_SUCCESS)
        return error;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    char* owner_sddl = nullptr;
    if (GetSecurityDescriptorOwner(*descriptor, &owner, &defaulted) == 0 || owner == nullptr ||
        ConvertSidToStringSidA(owner, &owner_sddl) == 0)
        return ERROR_INVALID_SECURITY_DESCR;
    const bool names_owner = scripted[0] == 'O' && scripted[1] == ':';
    std::snprintf(scripted_sddl, sizeof scripted_sddl, "%s%s%s",
                  names_owner ? "" : "O:", names_owner ? "" : owner_sddl, scripted);
    LocalFree(owner_sddl);
    LocalFree(*descriptor);
    *descriptor = nullptr;
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(scripted_sddl, SDDL_REVISION_1, descriptor,
                                                                nullptr) != 0
               ? ERROR_SUCCESS
               : GetLastError();
}

HANDLE create_new_file(const wchar_t* name, DWORD access, DWORD attributes, SECURITY_ATTRIBUTES* security)
{
    const bool beside = !is_in_temporary_folder(name);
    log_temporary(beside ? "beside" : "temporary folder", security);
    const char* refusal = std::getenv("MEASCONV_TEST_BESIDE_RESULT");
    if (beside && refusal != nullptr) {
        SetLastError(std::strtoul(refusal, nullptr, 10));
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name, access, FILE_SHARE_READ, security, CREATE_NEW, attributes, nullptr);
}
