#include "batch_run.h"

#include "hand_out.h"
#include "measurement_convert.h"
#include "name_builder.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* LISTING_COMMAND = "dir /b *.lvm >$temp.txt";
constexpr const char* CLEANUP_COMMAND = "del $temp.txt";
constexpr const char* LISTING_NAME = "$temp.txt";
constexpr int NAME_LENGTH_LIMIT = NAME_BUFFER_SIZE - 1;
// Room for a reason that names two names whole, as tell_outcome does.
constexpr std::size_t MESSAGE_BUFFER_SIZE = 2 * NAME_BUFFER_SIZE + 256;
// Two names, the comma, the blank and the two line ends.
constexpr std::size_t PROGRESS_BUFFER_SIZE = 2 * NAME_BUFFER_SIZE + 8;
constexpr const char* INTERRUPTED = "Interrupted";
constexpr const char* CHANGED_MEANWHILE_PROBLEM = "Changed by another program while it was converted";
// A name too long for the buffer shown cut, or a reason with a remark added.
char message_buffer[MESSAGE_BUFFER_SIZE];
char progress_buffer[PROGRESS_BUFFER_SIZE];

bool any_failure;
int stdout_errno;
bool interruption_reported;

void note_stdout_error(int error)
{
    if (stdout_errno == 0)
        stdout_errno = error != 0 ? error : EIO;
}

// Standard output is flushed before anything else writes to the console,
// so that messages and the interpreter's output come in order. The error
// indicator is asked too, here and after printf: the Windows C library can
// report success for a write that failed.
void flush_stdout()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        note_stdout_error(errno);
}

void fail(const char* name, const char* reason)
{
    flush_stdout();
    report(name, reason);
    any_failure = true;
}

void fail_with_errno(const char* name, int error)
{
    fail(name, std::strerror(error));
}

int run_interpreter(const char* command_line)
{
    flush_stdout();
    return run_command(command_line);
}

// Flushed at once, so that a reader on a pipe sees which file is being
// converted, and sees it even when the run is cut short there.
void print_progress()
{
    (void)std::snprintf(progress_buffer, sizeof progress_buffer, "%s, %s\n\n", input_name, output_name);
    const int error = show_text(stdout, progress_buffer);
    if (error != 0)
        note_stdout_error(error);
    flush_stdout();
}

// The one place that says what became of a data file that did not get its
// new contents: name and reason are the measurement file's where it was not
// read whole, the data file's own otherwise.
void tell_fate(const char* name, const char* reason, const char* data_name, DataFileFate fate)
{
    const char* remark = nullptr;
    switch (fate) {
    case DataFileFate::DROPPED_KEPT:
        remark = "previous %s kept";
        break;
    case DataFileFate::DROPPED_NONE:
        remark = "%s not written";
        break;
    case DataFileFate::PARTLY_REWRITTEN:
        remark = "%s partly rewritten: its previous contents are lost";
        break;
    case DataFileFate::WRITTEN_DIRECTLY: // a device or a pipe has what it was given
    case DataFileFate::REFUSED:          // nothing was to be written there
    case DataFileFate::WRITTEN:
    case DataFileFate::REPLACED:
    case DataFileFate::WAITING:
    case DataFileFate::UNCHANGED:
    case DataFileFate::REWRITTEN_IN_PLACE:
        break;
    }
    if (remark == nullptr) {
        fail(name, reason);
        return;
    }
    char fate_of_file[MESSAGE_BUFFER_SIZE / 2];
    (void)std::snprintf(fate_of_file, sizeof fate_of_file, remark, data_name);
    (void)std::snprintf(message_buffer, sizeof message_buffer, "%s (%s)", reason, fate_of_file);
    fail(name, message_buffer);
}

// A data file whose contents waited for their group, and did not take its
// place, is reported when that is known, after later files' progress lines.
void forget_data_file(const char* data_name);

// A data file that was not put in place holds no data of the name it was
// remembered with.
void tell_placement(const char* data_name, DataFileOutcome outcome)
{
    tell_fate(data_name, outcome.reason, data_name, outcome.fate);
    forget_data_file(data_name);
}

void place_waiting()
{
    place_waiting_data_files(tell_placement);
}

// Once the run has ended, every data file it put in place is on the disk,
// name included.
void end_placing()
{
    place_waiting();
    const char* problem = make_names_durable();
    if (problem != nullptr)
        fail(working_directory_name(), problem);
}

int error_or_eio()
{
    return errno != 0 ? errno : EIO;
}

// Why the stream failed, or 0.
int stream_error(std::FILE* stream)
{
    return std::ferror(stream) != 0 ? error_or_eio() : 0;
}

// An interruption stops the conversion before the end of the input; one
// that comes after the end leaves a whole data file, and the run stops
// before the next name.
bool was_cut_short(std::FILE* in)
{
    return interrupted() && std::feof(in) == 0;
}

// The reason is copied at once: it may be strerror's buffer.
void note_message(FileJob& job, bool about_input, const char* reason, DataFileFate fate)
{
    job.has_message = true;
    job.about_input = about_input;
    job.fate = fate;
    (void)std::snprintf(job.reason, sizeof job.reason, "%s", reason);
}

void note_failure(FileJob& job, bool about_input, const char* reason)
{
    note_message(job, about_input, reason, DataFileFate::REFUSED);
}

std::FILE* open_new_contents_of_file(int worker)
{
    return open_new_contents(worker, job_of(worker).new_contents_problem);
}

// The new contents take the data file's place only when the whole input was
// read and they were all written. Where the data file is there already,
// they are compared with its contents, and written only from where they
// differ.
// Why reading the measurement file failed, or the conversion over the old
// data file read it again and found it changed.
const char* read_problem_of(int read_error, const ComparedOutput& compared)
{
    if (read_error == 0 && compared.error == CHANGED_MEANWHILE)
        return CHANGED_MEANWHILE_PROBLEM;
    return read_failure(read_error != 0 ? read_error : compared.error);
}

void convert_streams(int worker, FileJob& job, std::FILE* in, std::FILE* out, std::FILE* old)
{
    errno = 0;
    ComparedOutput compared = {old, open_new_contents_of_file, out, false, false, 0};
    if (old == nullptr)
        convert_measurement(in, out, worker);
    else
        convert_measurement_over(in, compared, worker);
    const bool cut_short = was_cut_short(in);
    const int read_error = stream_error(in);
    // Kept apart: finishing may call strerror, whose buffer the reason may be.
    char read_problem[MESSAGE_BUFFER_SIZE / 2];
    if (read_error != 0 || compared.failed)
        (void)std::snprintf(read_problem, sizeof read_problem, "%s", read_problem_of(read_error, compared));
    const bool not_opened = compared.asked && compared.out == nullptr;
    const bool whole = !cut_short && read_error == 0 && !not_opened && !compared.failed;
    const DataFileOutcome outcome = finish_data_file(worker, compared.out, old, whole);
    (void)std::fclose(in); // nothing of the input is lost on closing
    job.waiting = outcome.fate == DataFileFate::WAITING;
    job.took_data_file = whole && outcome.reason == nullptr;
    job.summary = conversion_summary(worker);
    if (cut_short || read_error != 0) {
        note_message(job, true, cut_short ? INTERRUPTED : read_problem, outcome.fate);
        job.cut_short = cut_short;
    } else if (not_opened) {
        // The data file is left as it was; an open that an interruption
        // ended (a lease that was waited for) is told as the interruption.
        if (!interrupted())
            note_failure(job, false, job.new_contents_problem);
    } else if (compared.failed) {
        // The measurement file, read again for the part equal to the old
        // data file, failed.
        note_message(job, true, read_problem, outcome.fate);
    } else if (outcome.reason != nullptr) {
        note_message(job, false, outcome.reason, outcome.fate);
    }
}

// What a worker does with a file: everything up to its complete contents.
void convert_file(int worker, FileJob& job)
{
    job.has_message = false;
    job.cut_short = false;
    job.waiting = false;
    job.took_data_file = false;
    const char* problem = nullptr;
    std::FILE* in = open_measurement_file(worker, job.input_name, problem);
    if (in == nullptr) {
        // As for the data file below: an open that an interruption ended
        // is told as the run's interruption.
        if (!interrupted())
            note_failure(job, true, problem);
        return;
    }
    std::FILE* old = nullptr;
    std::FILE* out = open_data_file(worker, job.output_name, in, old, problem);
    if (out == nullptr && old == nullptr) {
        (void)std::fclose(in);
        // An open that an interruption ended (a lease that was waited for)
        // is no failure of the data file's: the run says it was interrupted.
        if (!interrupted())
            note_failure(job, false, problem);
        return;
    }
    convert_streams(worker, job, in, out, old);
}

char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names that differ only in case may name one file; such files are taken
// one after the other too.
bool same_name(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_upper(*a) != ascii_upper(*b))
            return false;
    }
    return *a == *b;
}

// For a note, the names that are one file where the system matches names.
bool same_data_file(const char* a, const char* b)
{
    return NAMES_MATCH_IN_ANY_CASE ? same_name(a, b) : std::strcmp(a, b) == 0;
}

// A note changes nothing else: the run goes on, its status as it was.
void note(const char* name, const char* text)
{
    flush_stdout();
    report(name, text);
}

// A user who opens an empty data file learns why it is empty: the
// measurement file has no data lines, or none with a tab.
void note_empty_data_file(const FileJob& job)
{
    if (job.summary.wrote_data)
        return;
    const char* why = "%s is empty: 21 lines or fewer, all header";
    if (job.summary.ends_in_fields)
        why = "%s is empty: nothing follows the only tab after the header";
    else if (job.summary.past_header)
        why = "%s is empty: no tab in any line after the 21 header lines";
    (void)std::snprintf(message_buffer, sizeof message_buffer, why, job.output_name);
    note(job.input_name, message_buffer);
}

// Two names that give one data file have the same text up to their first
// dot, and the listing's order, by upper-cased name, keeps every name of
// that text in one run of names. The data files that the names of the
// current run took are remembered, each with the name whose data it holds;
// past TAKEN_DATA_FILES of them, further ones are not, and a second name
// for one of those goes without a note.
constexpr int TAKEN_DATA_FILES = 16;

struct TakenDataFile {
    char data_name[NAME_BUFFER_SIZE];
    char holder[NAME_BUFFER_SIZE];
};

TakenDataFile taken_data_files[TAKEN_DATA_FILES];
int taken_count;
char run_of_names[NAME_BUFFER_SIZE];

// The text up to the first dot, letters in either case, as the listing's
// order compares them.
bool same_first_part(const char* a, const char* b)
{
    for (; *a != '\0' && ascii_upper(*a) == ascii_upper(*b); ++a, ++b) {
        if (*a == '.')
            return true;
    }
    return *a == *b;
}

TakenDataFile* taken_before(const char* data_name)
{
    for (int i = 0; i < taken_count; ++i) {
        if (same_data_file(taken_data_files[i].data_name, data_name))
            return &taken_data_files[i];
    }
    return nullptr;
}

void forget_data_file(const char* data_name)
{
    TakenDataFile* taken = taken_before(data_name);
    if (taken != nullptr)
        *taken = taken_data_files[--taken_count];
}

void remember_holder(TakenDataFile& taken, const char* holder)
{
    (void)std::snprintf(taken.holder, sizeof taken.holder, "%s", holder);
}

// Said once the later name's data has taken the data file, so that the
// earlier one's data, in no data file now, is not lost without a word.
void note_shared_data_file(const FileJob& job)
{
    if (!same_first_part(run_of_names, job.input_name)) {
        (void)std::snprintf(run_of_names, sizeof run_of_names, "%s", job.input_name);
        taken_count = 0;
    }
    TakenDataFile* taken = taken_before(job.output_name);
    if (taken != nullptr) {
        (void)std::snprintf(message_buffer, sizeof message_buffer,
                            "Same data file as %s: %s now holds this file's data, not that one's",
                            taken->holder, job.output_name);
        note(job.input_name, message_buffer);
        remember_holder(*taken, job.input_name);
        return;
    }
    if (taken_count == TAKEN_DATA_FILES)
        return;
    taken = &taken_data_files[taken_count++];
    (void)std::snprintf(taken->data_name, sizeof taken->data_name, "%s", job.output_name);
    remember_holder(*taken, job.input_name);
}

void tell_notes(const FileJob& job)
{
    note_empty_data_file(job);
    note_shared_data_file(job);
}

// Contents that wait for their group have not yet taken a data file that
// an earlier name's data took: they are put in place first, so that the
// note says what the data file holds. False where that failed, as told.
bool placed_over_earlier_data(const FileJob& job)
{
    if (taken_before(job.output_name) == nullptr)
        return true;
    place_waiting();
    return taken_before(job.output_name) != nullptr;
}

// The run's own thread tells what came of the file, and gives its complete
// contents to the group, in the listing's order.
void tell_job(int worker, FileJob& job)
{
    if (job.has_message)
        tell_fate(job.about_input ? job.input_name : job.output_name, job.reason, job.output_name, job.fate);
    interruption_reported = interruption_reported || job.cut_short;
    if (!job.waiting) {
        if (job.took_data_file)
            tell_notes(job);
        return;
    }
    const DataFileOutcome outcome = hand_to_group(worker);
    if (outcome.reason != nullptr)
        tell_fate(job.output_name, outcome.reason, job.output_name, outcome.fate);
    else if (placed_over_earlier_data(job))
        tell_notes(job);
    if (data_file_group_full())
        commit_full_group(tell_placement);
}

// Two names that give one data file are never converted at once: the one
// listed later waits for the one before, and where an earlier name's
// contents wait for their group, is judged against them: they take its
// place first.
void take_turn_for(const char* name)
{
    if (data_file_in_hand(name))
        finish_jobs();
    if (data_file_waiting(name))
        place_waiting();
}

void convert_listed_name()
{
    if (has_path_separator(input_name)) {
        fail(input_name, "Not a name in this directory");
        return;
    }
    make_output_name();
    if (std::strcmp(output_name, input_name) == 0) {
        fail(input_name, "No extension to replace");
        return;
    }
    // A wait for a worker that an interruption ended hands out no further
    // file, as one processor would have stopped before it.
    take_turn_for(output_name);
    FileJob& job = free_job();
    if (interrupted())
        return;
    print_progress();
    (void)std::snprintf(job.input_name, sizeof job.input_name, "%s", input_name);
    (void)std::snprintf(job.output_name, sizeof job.output_name, "%s", output_name);
    hand_out_job();
}

// Only a listing written by other means holds a name longer than the
// platform allows; it is shown as far as the buffer holds whole letters.
void report_long_name()
{
    const std::size_t shown = whole_characters(input_name, NAME_LENGTH_LIMIT);
    (void)std::snprintf(message_buffer, sizeof message_buffer, "%.*s...", static_cast<int>(shown),
                        input_name);
    fail(message_buffer, std::strerror(ENAMETOOLONG));
}

// Characters after the last line end belong to no complete name and are
// dropped; an empty line names nothing.
void convert_listed_names(std::FILE* listing)
{
    int fill_index = 0;
    bool too_long = false;
    int c;
    while ((c = next_listing_character(listing)) != EOF) {
        if (c != '\n') {
            if (fill_index < NAME_LENGTH_LIMIT)
                input_name[fill_index++] = static_cast<char>(c);
            else
                too_long = true;
            continue;
        }
        if (interrupted())
            return;
        input_name[fill_index] = '\0';
        if (too_long)
            report_long_name();
        else if (fill_index > 0)
            convert_listed_name();
        fill_index = 0;
        too_long = false;
    }
}

void fail_listing(int error)
{
    (void)std::snprintf(message_buffer, sizeof message_buffer, "Cannot read the listing: %s",
                        std::strerror(error));
    fail(LISTING_NAME, message_buffer);
}

void read_listing(std::FILE* listing)
{
    start_workers(convert_file, tell_job);
    errno = 0;
    convert_listed_names(listing);
    const int error = stream_error(listing);
    stop_workers();
    if (error != 0 && !interrupted())
        fail_listing(error);
    // The listing must be closed before the clean-up: an open file cannot be
    // deleted on Windows.
    (void)std::fclose(listing);
    if (names_left_out() != 0)
        any_failure = true;
}

// Only the listing this run's own command wrote is read: one that another
// user left, or that a failed command left standing, would choose which
// files are written. Where there is none, nothing is converted; where the
// run made one, the clean-up still removes it.
std::FILE* list_measurement_files(bool& made_here)
{
    const char* problem = nullptr;
    made_here = false;
    if (!remove_old_listing(problem)) {
        fail(LISTING_NAME, problem);
        return nullptr;
    }
    run_interpreter(LISTING_COMMAND);
    bool about_folder = false;
    std::FILE* listing = open_listing(problem, made_here, about_folder);
    if (listing == nullptr) {
        if (!interrupted())
            fail(about_folder ? working_directory_name() : LISTING_NAME, problem);
        return nullptr;
    }
    made_here = true;
    if (interrupted()) {
        (void)std::fclose(listing);
        return nullptr;
    }
    return listing;
}

// A second run in the directory says once that it waits, and waits. False
// when an interruption came meanwhile: the other run's files are then not
// this run's to touch.
bool lock_working_directory()
{
    bool waiting = false;
    while (!try_lock_working_directory()) {
        if (interrupted())
            return false;
        if (!waiting)
            report(working_directory_name(), "Waiting for the other run in this directory");
        waiting = true;
        pause_before_retry();
    }
    return true;
}

// Only what this run made is removed: the incomplete data file (removed
// already) and, once it has been written, the listing. The interruption is
// held off meanwhile, and the clean-up kept short.
[[noreturn]] void stop_interrupted(bool listing_written)
{
    hold_interruptions();
    end_placing();
    if (!interruption_reported)
        fail(nullptr, INTERRUPTED);
    if (listing_written)
        (void)run_interpreter(CLEANUP_COMMAND);
    flush_stdout();
    end_interrupted();
}

// The clean-up's command interpreter may take an interruption itself and
// stop before the listing is gone. The interruption is held until the
// command has ended; then what it left of the listing is removed, and the
// run ends as interrupted.
int clean_up()
{
    const int status = run_interpreter(CLEANUP_COMMAND);
    if (interrupted())
        stop_interrupted(listing_left());
    return status;
}

} // namespace

int run_batch()
{
    keep_standard_descriptors();
    const char* problem = working_directory_problem();
    if (problem != nullptr) {
        report(working_directory_name(), problem);
        return 1;
    }
    watch_for_interruption();
    if (!lock_working_directory())
        stop_interrupted(false);
    remove_left_temporaries();
    bool listing_made = false;
    std::FILE* listing = list_measurement_files(listing_made);
    if (listing != nullptr)
        read_listing(listing);
    if (interrupted())
        stop_interrupted(listing_made);
    end_placing();
    const int status = listing_made ? clean_up() : 1;
    if (stdout_errno != 0) {
        // Keep the error noted already: a second flush may find nothing to
        // write and succeed.
        fail_with_errno("stdout", stdout_errno);
    }
    if (status != 0)
        return status;
    return any_failure ? 1 : 0;
}
