/*
 * Turns the command line into the settings of a run and builds the usage, help and usage-error
 * texts. IsPlainRun and ParseOptions share LooksLikeOption, so both draw the line between option
 * and font in the same place. ParseOptions walks the arguments once, looks options up in kOptions
 * and keeps the first usage error as text in problem, where an empty text means none. A misspelled
 * option goes to UnknownOption, which measures it against the same table with EditDistance.
 * Problem and help texts are built in fixed buffers and cut when those are full.
 */
#include "driver/options.h"

#include <cstring>

#include "base/codes.h"
#include "base/memory.h"
#include "driver/report.h"
#include "driver/run_options.h"
#include "io/process.h"

namespace gaspall {

namespace {

// Every option, as it is spelled: the one list the parser and its
// suggestions go by.
enum class Option {
  kSymmetric, kRanges, kKeepExisting, kAuto, kUnhintedFlags, kDropDsig, kOutput, kCheck,
  kNoBackup, kJson, kHelp, kVersion, kEnd
};
struct OptionName {
  const char* Name;
  Option Meaning;
};
// Both spellings of one option share a Meaning, so -o after --output counts as given twice. The
// order matters in one place: of two names equally near to a misspelling, UnknownOption offers the
// one that stands first.
constexpr OptionName kOptions[] = {
    {"--symmetric", Option::kSymmetric}, {"--ranges", Option::kRanges},
    {"--keep-existing", Option::kKeepExisting}, {"--auto", Option::kAuto},
    {"--unhinted-flags", Option::kUnhintedFlags}, {"--drop-dsig", Option::kDropDsig},
    {"--output", Option::kOutput}, {"-o", Option::kOutput}, {"--check", Option::kCheck},
    {"--no-backup", Option::kNoBackup},
    {"--json", Option::kJson}, {"--help", Option::kHelp}, {"-h", Option::kHelp},
    {"--version", Option::kVersion}, {"--", Option::kEnd},
};

// The option `argument` spells, or nullptr.
const OptionName* FindOption(const char* argument) {
  for (const OptionName& option : kOptions) {
    // The whole argument must match, case included, so a value joined on, as in --output=x, is not
    // found.
    if (std::strcmp(argument, option.Name) == 0) return &option;
  }
  return nullptr;
}

// True for an argument that is taken as an option before "--".
bool LooksLikeOption(const char* argument) {
  // Any other argument with a single dash, such as -x, is taken as a font.
  return std::strncmp(argument, "--", 2) == 0 || std::strcmp(argument, "-h") == 0 ||
         std::strcmp(argument, "-o") == 0;
}

// Appends `text` to the problem being built, cut at its capacity.
void AppendProblem(char (&problem)[kProblemCapacity], size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < kProblemCapacity) problem[used++] = *text++;
  // Ends the text after each piece, so problem is a complete string between calls. The loop stops
  // one short of the capacity to leave room for this NUL: at most 4351 characters of the 4352.
  problem[used] = '\0';
}

// Writes from the front and so replaces any earlier text; callers test for an empty problem first
// to keep the earliest error.
void SetProblem(char (&problem)[kProblemCapacity], const char* text) {
  size_t used = 0;
  AppendProblem(problem, used, text);
}

// "unknown option ARG", and the nearest option within two edits, if any.
void UnknownOption(const char* argument, char (&problem)[kProblemCapacity]) {
  size_t used = 0;
  AppendProblem(problem, used, "unknown option ");
  AppendProblem(problem, used, argument);
  const char* nearest = nullptr;
  // One more than the two edits allowed, which is also what EditDistance returns for a name
  // farther off, so such a name never passes the test below.
  int best = 3;
  for (const OptionName& option : kOptions) {
    const int distance = EditDistance(argument, option.Name, 2);
    // Strictly less keeps the first of equally near names. The length test leaves out -o, -h and
    // --, which are too short to make a useful suggestion. For --output=x, the name --output is
    // two deletions away and is offered.
    if (distance < best && std::strlen(option.Name) > 2) {
      best = distance;
      nearest = option.Name;
    }
  }
  if (nearest != nullptr) {
    AppendProblem(problem, used, " (did you mean ");
    AppendProblem(problem, used, nearest);
    AppendProblem(problem, used, "?)");
  }
  AppendProblem(problem, used, "; a font whose name starts with -- is given as ./NAME or after --");
}

}  // namespace

// After round i, row[j] is the number of edits from the first i characters of a to the first j of
// b. For "ab" and "b" the row starts as 0 1, becomes 1 1 after 'a' and 2 1 after 'b', so the
// result is 1. `most` must not be negative, because the length test casts it to an unsigned type.
int EditDistance(const char* a, const char* b, int most) {
  // One row of the edit-distance table at a time, over b; both texts are
  // option-sized, and anything longer than the row is far from every option.
  constexpr size_t kRow = 64;
  const size_t la = std::strlen(a), lb = std::strlen(b);
  // The row needs lb + 1 entries, so lb may be 63 at most; without this test a long argument would
  // write past its end.
  if (lb >= kRow || la >= kRow) return most + 1;
  // Each edit changes the length by at most one, so a larger difference in length already settles
  // the answer. The smaller length is taken from the larger because size_t cannot go below zero.
  if ((la > lb ? la - lb : lb - la) > static_cast<size_t>(most)) return most + 1;
  int row[kRow];
  for (size_t j = 0; j <= lb; ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= la; ++i) {
    // Keeps the value up and to the left from the previous row, which the writes to row overwrite
    // before the next column needs it.
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= lb; ++j) {
      const int above = row[j];
      const int replace = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      int best = replace;
      // Coming from above deletes a character of a; coming from the left, below, inserts one of b.
      if (above + 1 < best) best = above + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  // Every distance beyond the limit comes back as the same value: with most 2, the result is 0 to
  // 3.
  return row[lb] > most ? most + 1 : row[lb];
}

// An empty argument counts as nothing, and no argument at all is still a plain run. "--" is itself
// an option here, so the rule that later arguments are fonts never comes into play.
bool IsPlainRun(const Arguments& arguments) {
  int fonts = 0;
  for (int i = 0; i < arguments.Count; ++i) {
    const char* argument = arguments.Values[i];
    if (argument[0] == '\0') continue;
    if (LooksLikeOption(argument)) return false;
    ++fonts;
  }
  return fonts <= 1;
}

bool LooksLikeBackup(const char* argument, size_t& length) {
  const size_t size = std::strlen(argument);
  // Five characters are the suffix of four and at least one before it, which also keeps the index
  // length - 1 below in range.
  if (size < 5 || argument[size - 4] != '.' || argument[size - 3] != '$') return false;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  const char a = argument[size - 2], b = argument[size - 1];
  // The two last characters are both '$' or both hex digits; a mixture such as ".$$0" is no
  // backup. For "a.ttf.$00", nine characters long, length becomes 5, which is "a.ttf".
  if (!((a == '$' && b == '$') || (hex(a) && hex(b)))) return false;
  length = size - 4;
  // A name that is only a separator and a suffix has no font before it.
  const char before = argument[length - 1];
  return before != '/' && before != '\\';
}

// A usage error does not stop the loop: a later --help or --version still has to be seen, since
// either one clears the error. The return value tells only of failures such as lack of memory, so
// the caller must look at problem as well.
Failure ParseOptions(const Arguments& arguments, RunOptions& options, CommandLine& line,
                     bool* is_font, char (&problem)[kProblemCapacity]) {
  problem[0] = '\0';
  auto fail = [&](const char* text) {
    // Only the first error is kept; later ones are often just its consequences.
    if (problem[0] == '\0') SetProblem(problem, text);
  };
  auto once = [&](bool& seen, const char* twice) {
    if (seen) fail(twice);
    seen = true;
  };
  bool options_ended = false;
  int fonts = 0;
  // An option that takes the next argument as its value: true when there is
  // one (marked as no font), else the usage error `missing`.
  auto value = [&](int& i, const char* missing) {
    // Here i is the loop's own index, taken by reference: moving it on makes the loop skip the
    // value, which is therefore never read as an option or counted as a font.
    if (i + 1 == arguments.Count) {
      fail(missing);
      return false;
    }
    is_font[++i] = false;
    return true;
  };
  for (int i = 0; i < arguments.Count; ++i) {
    const char* argument = arguments.Values[i];
    is_font[i] = false;
    if (argument[0] == '\0') continue;
    // After "--" even an argument such as --check lands here as a font.
    if (options_ended || !LooksLikeOption(argument)) {
      is_font[i] = true;
      ++fonts;
      continue;
    }
    const OptionName* option = FindOption(argument);
    if (option == nullptr) {
      if (problem[0] == '\0') UnknownOption(argument, problem);
      continue;
    }
    switch (option->Meaning) {
      case Option::kEnd:
        options_ended = true;  // every argument after it is a font
        break;
      case Option::kSymmetric:
        once(options.Symmetric, "--symmetric is given twice");
        break;
      case Option::kKeepExisting:
        once(options.KeepExisting, "--keep-existing is given twice");
        break;
      case Option::kCheck:
        once(options.Check, "--check is given twice");
        break;
      case Option::kNoBackup:
        once(options.NoBackup, "--no-backup is given twice");
        break;
      case Option::kAuto:
        once(options.Auto, "--auto is given twice");
        break;
      case Option::kDropDsig:
        once(options.DropDsig, "--drop-dsig is given twice");
        break;
      case Option::kUnhintedFlags: {
        // UnhintedGiven records that the option was seen, apart from the flags, since their value
        // alone need not show it.
        once(options.UnhintedGiven, "--unhinted-flags is given twice");
        if (!value(i, "--unhinted-flags needs FLAGS, 0 to 0x000F")) break;
        const char* wrong = ReadFlags(arguments.Values[i], options.UnhintedFlags);
        if (wrong != nullptr) fail(wrong);
        break;
      }
      case Option::kOutput:
        if (options.Output != nullptr) fail("--output is given twice");
        if (!value(i, "--output needs OUT, the path of the new font")) break;
        // Only the pointer is kept, so the argument text must outlive options.
        options.Output = arguments.Values[i];
        if (options.Output[0] == '\0') fail("--output needs OUT, the path of the new font");
        break;
      case Option::kJson:
        once(line.Json, "--json is given twice");
        break;
      case Option::kHelp:
        // Repeating --help is no error, unlike the options that go through once.
        line.Help = true;
        break;
      case Option::kVersion:
        once(line.Version, "--version is given twice");
        break;
      case Option::kRanges: {
        // Its text is the next argument, whatever it looks like.
        if (options.Ranges) fail("--ranges is given twice");
        if (!value(i, "--ranges needs PPEM:FLAGS[,PPEM:FLAGS...]")) break;
        Failure failure;
        const char* wrong = SetRanges(options, arguments.Values[i], failure);
        // A failure of the call itself leaves ParseOptions here; text that is merely wrong comes
        // back in `wrong` and becomes a usage error below.
        GASPALL_TRY(failure);
        // Set even when the text was wrong, so that a second --ranges and the check of
        // combinations still see the option.
        options.Ranges = true;
        if (wrong != nullptr) fail(wrong);
        break;
      }
    }
  }
  // Help and version need no font and override every usage error. This return comes before
  // SettleEdit, so the other options are left unsettled.
  if (line.Help || line.Version) {
    problem[0] = '\0';
    return Succeeded();
  }
  const char* wrong = WrongCombination(options);
  // The checks from here on run from the general to the particular, and each gives way to an error
  // already found.
  if (problem[0] == '\0' && wrong != nullptr) SetProblem(problem, wrong);
  if (problem[0] == '\0' && fonts == 0) SetProblem(problem, "no font is named");
  // A folder counts as one argument here, whatever number of fonts it holds.
  if (problem[0] == '\0' && options.Output != nullptr && fonts > 1) {
    SetProblem(problem, "--output takes one font");
  }
  SettleEdit(options);
  return Succeeded();
}

// The usage, written once: the usage text, and the start of the help.
#define GASPALL_USAGE                                                                      \
  "usage: gaspall FONT\n"                                                                  \
  "       gaspall [--auto [--unhinted-flags FLAGS] | --symmetric |\n"                      \
  "                --ranges PPEM:FLAGS[,PPEM:FLAGS...]] [--keep-existing] [--drop-dsig]\n" \
  "               [--check | -o OUT] [--no-backup] [--json] [--] FONT|FOLDER...\n"         \
  "       gaspall --help | --version\n"

const char* UsageText() { return GASPALL_USAGE; }

namespace {

// The help before the plain words of the failure codes (CodeHints), and
// after them.
constexpr char kHelpStart[] = GASPALL_USAGE
    "\n"
    "Gives each TrueType or OpenType font or collection a gasp table and rewrites it\n"
    "in place, keeping the original beside it as FONT.$00 (then .$01, ...). With one\n"
    "FONT and no option it installs version 0, one range up to 65535 ppem with flags\n"
    "0x0003, and prints nothing unless it fails. Otherwise each FONT gets a line:\n"
    "done, ok (already right: nothing moved), kept, would change: ..., skipped (a\n"
    "backup), or failed: MESSAGE. and where the font is, then (at LOCATION); a run\n"
    "of several fonts ends with a count on standard error. See LINES in man gaspall.\n"
    "\n"
    "  --auto               the table each font's hinting asks for (recommended for\n"
    "                       font builds): instructed TrueType fonts version 1,\n"
    "                       65535:0x000F (grid-fitted, symmetric smoothing; a\n"
    "                       version 1 table of several ranges is kept as tuned);\n"
    "                       fonts without instructions version 1, 65535:0x000A\n"
    "                       (smoothing, no grid-fitting: they have nothing to fit\n"
    "                       with); CFF and CFF2 fonts are left as they are\n"
    "  --unhinted-flags F   with --auto, the flags for fonts without instructions\n"
    "  --symmetric          install version 1, one range: 65535 ppem, flags 0x000F\n"
    "  --ranges SPEC        install exactly these ranges: PPEM:FLAGS[,PPEM:FLAGS...],\n"
    "                       ppem rising to 65535, flags 0 to 0x000F\n"
    "  --keep-existing      leave a font (or collection member) that has a gasp table\n"
    "                       as it is\n"
    "  --drop-dsig          remove the DSIG table, which any rewrite leaves invalid\n"
    "  -o, --output OUT     write the new font of the one FONT to OUT, with FONT's\n"
    "                       access, and leave FONT untouched, with no backup\n"
    "  --check              change nothing; say whether each font already has the\n"
    "                       table and right checksums\n"
    "  --no-backup          remove each backup once the new font is named and on\n"
    "                       disk (for fonts under version control)\n"
    "  --json               one JSON object per font instead of a line of text\n"
    "  -h, --help           print this help\n"
    "  --version            print the version\n"
    "  --                   every later argument is a font\n"
    "\n"
    "A FOLDER is walked for .ttf, .otf, .ttc and .otc files. Every run but the plain\n"
    "one writes the head table's checksums as the OpenType format defines them. A\n"
    "font whose name starts with - is given as ./NAME or after --.\n"
    "\n";
constexpr char kHelpEnd[] =
    "Exit status: 0 all done (with --check: every font ok); 1 a font failed (with\n"
    "--check: a font would change); 2 a usage error (with --check: a font failed),\n"
    "or output that could not be written (each font is run all the same).\n";

// The help with, between its two parts, a block that gives each code of
// CodeHints as a line shows it: the message and, in parentheses, its plain
// words (about 400 bytes on Windows; nothing on Linux, which has none).
char g_help[sizeof kHelpStart + sizeof kHelpEnd + 1024];

// Follows the same rule as AppendProblem: one byte stays free for the NUL, and text that does not
// fit is dropped.
void AppendHelp(size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < sizeof g_help) g_help[used++] = *text++;
  g_help[used] = '\0';
}

}  // namespace

// Each call builds the text anew from the start of g_help and returns that buffer, so callers must
// not free it, and two threads must not call this at once.
const char* HelpText() {
  size_t count = 0;
  const CodeHint* hints = CodeHints(count);
  size_t used = 0;
  AppendHelp(used, kHelpStart);
  // The heading and the blank line after the block depend on the same count, so without codes the
  // two fixed parts follow each other directly.
  if (count > 0) AppendHelp(used, "A failed font's line says what these messages mean:\n");
  for (size_t i = 0; i < count; ++i) {
    char message[kMessageCapacity];
    IoErrorText(hints[i].Code, message);
    AppendHelp(used, "  ");
    AppendHelp(used, message);
    // The same test ends the message in a failed font's line, so a user finds here the exact text
    // that the line showed.
    if (NeedsFullStop(message)) AppendHelp(used, ".");
    AppendHelp(used, " (");
    AppendHelp(used, hints[i].Text);
    AppendHelp(used, ")\n");
  }
  if (count > 0) AppendHelp(used, "\n");
  AppendHelp(used, kHelpEnd);
  return g_help;
}

#undef GASPALL_USAGE

}  // namespace gaspall
