#include "cli/docgen.hpp"

#include <cstdint>
#include <stdexcept>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "common/build_info.hpp"
#include "common/exit_codes.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "config/config.hpp"

namespace tev::docgen {

namespace {

// Options whose values the completion passes on to its own listing, so that it asks the server the
// command line names.
const char* const kConnectionOptions[] = {"config", "host", "host-bucket", "ssl", "no-ssl", "signature-v2"};

// Keys whose default is worked out when the program starts, not written in the key table.
std::string runtime_default(const std::string& key) {
    return Config::detected_at_start(key) ? "detected at start-up" : "";
}

bool option_like(std::string_view word) {
    const size_t start = word.find_first_not_of("'\"([");
    return start != std::string_view::npos && word[start] == '-';
}

// Decodes one UTF-8 sequence at text[i]; a malformed byte stands for itself (as Latin-1).
uint32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= text.size()) return byte(i++);
    uint32_t cp = lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return byte(i++);
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return cp;
}

std::string bold(std::string_view text) {
    return "\\fB" + roff_text(text, true) + "\\fR";
}

std::string italic(std::string_view text) {
    return "\\fI" + roff_text(text, true) + "\\fR";
}

// "\fB\-c\fR \fIFILE\fR, \fB\-\-config\fR=\fIFILE\fR"
std::string option_tag(const OptionSpec& option) {
    std::string out;
    const bool value = option.takes_value();
    if (option.short_name) {
        out = bold(std::string("-") + option.short_name);
        if (value) out += " " + italic(option.shown_metavar());
        out += ", ";
    }
    out += bold(std::string("--") + option.long_name);
    if (value) out += "=" + italic(option.shown_metavar());
    return out;
}

// Defaults shown in option help: the ones of the built program, never the build machine's.
HelpDefaults manual_defaults() {
    const Config defaults;
    return HelpDefaults{"~/.tevraCfg", defaults.host_base, defaults.host_bucket, "detected at start-up"};
}

void section(std::string& out, const char* title) {
    out += std::string(".SH ") + (std::string_view(title).find(' ') == std::string_view::npos ? "" : "\"") +
           title + (std::string_view(title).find(' ') == std::string_view::npos ? "" : "\"") + "\n";
}

void tagged(std::string& out, const std::string& tag_roff, std::string_view text, bool literal = false) {
    out += ".TP\n" + tag_roff + "\n";
    if (!text.empty()) out += roff_line(text, literal) + "\n";
}

// Words of a shell command line: blanks separate, quotes group (enough for the README's examples).
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) throw std::runtime_error("unbalanced quote in example: " + line);
    if (in_word) words.push_back(word);
    return words;
}

void check_example(const std::string& line) {
    const std::vector<std::string> words = shell_words(line);
    if (words.empty() || words[0] != "tevcli")
        throw std::runtime_error("example is not a tevcli command: " + line);
    ParsedOptions parsed;
    try {
        parsed = parse_command_line(words, "");
    } catch (const UsageError& e) {
        throw std::runtime_error("example does not parse (" + std::string(e.what()) + "): " + line);
    }
    if (parsed.positional.empty()) return;
    const Command* command = find_command(parsed.positional[0]);
    if (!command) throw std::runtime_error("example names an unknown command: " + line);
    if (static_cast<int>(parsed.positional.size()) - 1 < command->argc)
        throw std::runtime_error("example lacks parameters: " + line);
}

std::string join(const std::vector<std::string>& words, const char* separator = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// What the completion offers at each parameter position of a command, from its synopsis: "remote" for
// a tevra:// URI, the fixed words of "a|b" (the command words for COMMAND), or "-" for anything else. Stops
// at a repeated or alternative form, after which positions are not fixed.
std::vector<std::string> parameter_kinds(const std::string& synopsis) {
    std::vector<std::string> kinds;
    for (std::string token : split(synopsis, ' ')) {
        if (token.empty()) continue;
        if (token == "or" || token.find("...") != std::string::npos) break;
        while (!token.empty() && token.front() == '[') token.erase(0, 1);
        if (token.rfind("tevra://", 0) == 0) {
            kinds.push_back("remote");
        } else if (token.rfind("COMMAND", 0) == 0) {
            std::vector<std::string> words;
            for (const auto& c : get_commands_list()) words.push_back(c.cmd);
            kinds.push_back(join(words));
        } else if (token.find('|') != std::string::npos &&
                   token.find_first_not_of("abcdefghijklmnopqrstuvwxyz|") == std::string::npos) {
            std::string words = token;
            for (auto& c : words)
                if (c == '|') c = ' ';
            kinds.push_back(words);
        } else {
            kinds.push_back("-");
        }
    }
    return kinds;
}

constexpr const char* kBashTemplate = R"BASH(# bash completion for tevcli
# Generated by tevcli_docgen from the program's option and command tables; do not edit.

_tevcli_commands='@COMMANDS@'
_tevcli_options='@OPTIONS@'
# Options that take a value, those whose value is a local file, and those the listing needs too.
_tevcli_valued=' @VALUED@ '
_tevcli_file_valued=' @FILE_VALUED@ '
_tevcli_connection=' @CONNECTION@ '

# The fixed values of an option.
_tevcli_option_choices() {
    case $1 in
@OPTION_CHOICES@    esac
}

# What parameter $2 of command $1 takes: remote, a list of fixed words, or nothing known.
_tevcli_parameter() {
    case $1:$2 in
@PARAMETERS@    esac
}

# tevra:// URIs one level below $2 (buckets while $2 names none) that start with $2, from the
# program's own listing. A slow or dead server gets one second, then the completion offers nothing.
_tevcli_remote() {
    local prog=$1 word=$2 target= listing line uri
    shift 2
    [[ $word == tevra://*/* ]] && target=$word
    listing=$(timeout -k 0.2 1 "$prog" "$@" --no-progress ls ${target:+"$target"} </dev/null 2>/dev/null) ||
        return 0
    while IFS= read -r line; do
        uri=${line#*' tevra://'}
        [[ $uri == "$line" ]] && continue
        uri=tevra://$uri
        [[ -n $target ]] || uri+=/
        [[ $uri == "$word"* ]] && printf '%s\n' "$uri"
    done <<<"$listing"
}

# The word as the shell will read it: backslash escapes undone, as the completion typed them.
_tevcli_dequote() {
    local in=$2 out= i c
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        [[ $c == \\ ]] && ((++i)) && c=${in:i:1}
        out+=$c
    done
    printf -v "$1" '%s' "$out"
}

_tevcli() {
    local prog=${1:-tevcli}
    COMPREPLY=()
    # Bash splits "tevra://b" at the colon and "--opt=v" at the equals sign: join the pieces again.
    local -a words=()
    local i w joined=0
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        if ((i > 0)) && { ((joined)) || [[ $w =~ ^[:=]+$ ]]; }; then
            words[${#words[@]} - 1]+=$w
        else
            words+=("$w")
        fi
        [[ $w =~ ^[:=]+$ ]] && joined=1 || joined=0
    done
    ((COMP_CWORD < ${#COMP_WORDS[@]})) || words+=("")
    local cword=$((${#words[@]} - 1))
    local cur=${words[cword]}

    # The command word, the parameter being completed and the connection options given so far.
    local command= argn=0 pending= name
    local -a conn=()
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -n $pending ]]; then
            [[ $_tevcli_connection == *" $pending "* ]] && conn+=("$pending" "${w/#\~\//$HOME/}")
            pending=
            continue
        fi
        case $w in
        --) ;;
        -?*)
            name=${w%%=*}
            if [[ $w != *=* && $_tevcli_valued == *" $name "* ]]; then
                pending=$name
            elif [[ $_tevcli_connection == *" $name "* ]]; then
                conn+=("${w/#$name=\~\//$name=$HOME/}")
            fi
            ;;
        *)
            if [[ -z $command ]]; then command=$w; else argn=$((argn + 1)); fi
            ;;
        esac
    done

    local -a cands=()
    local option= before= value= kind= quote=0 escape=0 word
    _tevcli_dequote word "$cur"
    if [[ -n $pending ]]; then
        option=$pending value=$cur
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=} before=$option=
    fi
    if [[ -n $option ]]; then
        kind=$(_tevcli_option_choices "$option")
        if [[ -n $kind ]]; then
            mapfile -t cands < <(compgen -W "$kind" -- "$value")
        elif [[ $_tevcli_file_valued == *" $option "* ]]; then
            mapfile -t cands < <(compgen -f -- "$value")
            quote=1
        fi
        cands=("${cands[@]/#/$before}")
    elif [[ $cur == -* ]]; then
        mapfile -t cands < <(compgen -W "$_tevcli_options" -- "$cur")
    elif [[ -z $command ]]; then
        mapfile -t cands < <(compgen -W "$_tevcli_commands" -- "$cur")
    else
        kind=$(_tevcli_parameter "$command" $((argn + 1)))
        if [[ $word == tevra:* || ( -z $word && $kind == remote ) ]]; then
            # Escaped here, not by readline, which would escape the scheme's colon too.
            mapfile -t cands < <(_tevcli_remote "$prog" "${word:-tevra://}" "${conn[@]}")
            escape=1
        elif [[ -n $kind && $kind != remote ]]; then
            mapfile -t cands < <(compgen -W "$kind" -- "$cur")
        elif [[ -n $cur && tevra:// == "$cur"* ]]; then
            mapfile -t cands < <(compgen -f -- "$word")
            for i in "${!cands[@]}"; do [[ -d ${cands[i]} ]] && cands[i]+=/; done
            cands+=(tevra://)
            escape=1
        else
            mapfile -t cands < <(compgen -f -- "$cur")
            quote=1
        fi
    fi

    # Readline replaces only the text after the last word-break character: drop what comes before.
    local breaks= cut=
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=:
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+==
    [[ -n $breaks ]] && cut=${cur%"${cur##*[$breaks]}"}
    for w in "${cands[@]}"; do
        [[ $w == */ || $w == *= || $w == tevra:// ]] && compopt -o nospace 2>/dev/null
        ((escape)) && printf -v w '%q' "$w"
        COMPREPLY+=("${w#"$cut"}")
    done
    ((quote)) && compopt -o filenames 2>/dev/null
    return 0
}

complete -F _tevcli tevcli
)BASH";

}  // namespace

const std::vector<EnvVar>& environment_table() {
    static const std::vector<EnvVar> vars = {
        {"AWS_ACCESS_KEY", "Access key, when the configuration file and the command line give none."},
        {"AWS_ACCESS_KEY_ID", "Access key, when AWS_ACCESS_KEY is not set."},
        {"AWS_CREDENTIAL_FILE",
         "AWS credentials file read when the configuration file cannot be read (default "
         "~/.aws/credentials)."},
        {"AWS_EC2_METADATA_DISABLED", "true switches off credentials from the instance metadata service."},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "Address of the instance metadata service."},
        {"AWS_ENDPOINT_URL_STS", "Address of the security token service asked for role credentials."},
        {"AWS_PROFILE", "Profile of the AWS credentials file (default: default)."},
        {"AWS_REGION", "Region of the regional security token service endpoint."},
        {"AWS_ROLE_ARN", "Role assumed through the security token service when no keys are given."},
        {"AWS_SECRET_ACCESS_KEY", "Secret key, when AWS_SECRET_KEY is not set."},
        {"AWS_SECRET_KEY", "Secret key, when the configuration file and the command line give none."},
        {"AWS_SECURITY_TOKEN", "Session token, when AWS_SESSION_TOKEN is not set."},
        {"AWS_SESSION_TOKEN", "Session token that goes with keys from the environment."},
        {"AWS_STS_REGIONAL_ENDPOINTS", "regional asks the security token service of AWS_REGION."},
        {"AWS_WEB_IDENTITY_TOKEN_FILE",
         "With AWS_ROLE_ARN, the role is assumed with the web identity token in this file."},
        {"COLUMNS", "Width of the --help text."},
        {"HOME", "Home directory, where the default configuration file lives."},
        {"LANG", "Shown in a crash report."},
        {"PATH", "Searched for gpg by --configure."},
        {"TEVCLI_RETRY_PAUSE_UNIT",
         "Seconds of pause per three seconds of retry back-off (default 3); the test suite shortens it.",
         true},
        {"TEVCLI_SYNC_MEMORY",
         "Bytes a sync may hold of the names it must decide later before they go to a temporary file "
         "(default 64 MiB).",
         false},
        {"TEVRA_AES_KEY",
         "22-character key that scrambles stored credentials when ak_sk_crypted is on; "
         "overrides the key built into the program."},
        {"TMP", "Folder for temporary files (default /tmp)."},
        {"http_proxy", "HTTP proxy (host:port) that --configure offers when proxy_host is not set."},
        {"tevcli_CONFIG", "Configuration file used instead of ~/.tevraCfg."},
    };
    return vars;
}

std::string roff_text(std::string_view text, bool literal) {
    std::string out;
    bool word_start = true;
    bool minus_word = false;  // the word being written is an option: every hyphen in it is a minus
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
            word_start = true;
            ++i;
            continue;
        }
        if (word_start) {
            const size_t end = text.find_first_of(" \t\n\r", i);
            minus_word =
                literal || option_like(text.substr(i, end == std::string_view::npos ? end : end - i));
            word_start = false;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += sformat("\\[u%04X]", static_cast<unsigned>(next_code_point(text, i)));
            continue;
        }
        if (c == '\\')
            out += "\\e";
        else if (c == '-' && minus_word)
            out += "\\-";
        else
            out += c;
        ++i;
    }
    return out;
}

std::string roff_line(std::string_view text, bool literal) {
    std::string out = roff_text(text, literal);
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::vector<Example> readme_examples(const std::string& readme) {
    const std::vector<std::string> lines = split(readme, '\n');
    size_t i = 0;
    while (i < lines.size() && lines[i] != "## Examples") ++i;
    if (i == lines.size()) throw std::runtime_error("the README has no \"## Examples\" section");
    while (i < lines.size() && lines[i].rfind("```", 0) != 0) ++i;
    std::vector<Example> examples;
    bool describing = false;
    for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (line.rfind("# ", 0) == 0) {
            if (!describing) examples.emplace_back();
            examples.back().description += (examples.back().description.empty() ? "" : " ") + line.substr(2);
            describing = true;
            continue;
        }
        if (examples.empty()) throw std::runtime_error("README example without a description: " + line);
        check_example(line);
        examples.back().commands.push_back(line);
        describing = false;
    }
    if (i == lines.size()) throw std::runtime_error("the README's examples block is not closed");
    if (examples.empty()) throw std::runtime_error("the README's examples block is empty");
    return examples;
}

namespace {

constexpr const char* kJsonHeading = "### JSON output for scripts";

// Markdown running text in roff: `code` spans bold, literal and unhyphenated, the rest as prose.
std::string markdown_roff(std::string_view text) {
    std::string out;
    bool code = false;
    for (const auto& piece : split(std::string(text), '`')) {
        if (code)
            out += "\\fB\\%" + roff_text(piece, true) + "\\fR";  // \% : a name is never hyphenated
        else
            out += roff_text(piece);
        code = !code;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::vector<std::string> table_cells(const std::string& row) {
    std::vector<std::string> cells;
    for (const auto& cell : split(row, '|')) cells.emplace_back(trim(cell));
    // "| a | b |" has an empty piece before the first bar and after the last.
    if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// One table row as a tagged paragraph: the first cell is the tag, the others follow under the header's
// names ("from: ...", "fields: ...").
std::string table_row_roff(const std::vector<std::string>& header, const std::vector<std::string>& row) {
    std::string out = ".TP\n" + markdown_roff(row.empty() ? "" : row[0]) + "\n";
    for (size_t k = 1; k < row.size(); ++k) {
        if (k > 1) out += ".br\n";
        const std::string name = k < header.size() ? replace_all(header[k], "`", "") : "";
        out += markdown_roff((name.empty() ? "" : name + ": ") + row[k]) + "\n";
    }
    return out;
}

}  // namespace

std::string readme_json_roff(const std::string& readme) {
    const std::vector<std::string> lines = split(readme, '\n');
    size_t i = 0;
    while (i < lines.size() && lines[i] != kJsonHeading) ++i;
    if (i == lines.size())
        throw std::runtime_error(std::string("the README has no \"") + kJsonHeading + "\"");
    std::string out;
    std::vector<std::string> header;
    bool rows = false, paragraph = false;
    for (++i; i < lines.size() && lines[i].rfind("## ", 0) != 0 && lines[i].rfind("### ", 0) != 0; ++i) {
        const std::string& line = lines[i];
        if (line.rfind("```", 0) == 0) {
            out += ".PP\n.RS 4\n.nf\n";
            for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i)
                out += roff_line(lines[i], true) + "\n";
            out += ".fi\n.RE\n";
            paragraph = false;
        } else if (line.rfind("|", 0) == 0) {
            if (line.rfind("|---", 0) == 0) continue;
            if (header.empty()) {
                header = table_cells(line);
                out += ".PP\n";
            } else {
                out += table_row_roff(header, table_cells(line));
                rows = true;
            }
            paragraph = false;
        } else if (line.empty()) {
            paragraph = false;
        } else {
            if (!paragraph) out += ".PP\n";
            out += markdown_roff(line) + "\n";
            paragraph = true;
        }
    }
    if (!rows) throw std::runtime_error("the README's JSON section has no table");
    return out;
}

std::string man_page(const std::vector<Example>& examples, const std::string& date,
                     const std::string& json_roff) {
    std::string out = ".\\\" Generated by tevcli_docgen from the program's tables; do not edit.\n";
    out += sformat(".TH TEVCLI 1 \"%s\" \"tevcli %s\" \"User Commands\"\n", date.c_str(), build::kVersion);

    section(out, "NAME");
    out += "tevcli \\- command\\-line client for Tevra and other S3\\-compatible object storage\n";

    section(out, "SYNOPSIS");
    out += ".B tevcli\n[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIparameters\\fR]\n";

    section(out, "DESCRIPTION");
    out += roff_line(kDescription) + "\n.PP\n";
    out += roff_line(
               "Results are printed one line per item on standard output, diagnostics on standard error, "
               "and the exit status tells a script what happened (see EXIT STATUS).") +
           "\n";

    section(out, "COMMANDS");
    for (const auto& c : get_commands_list()) {
        std::string tag = bold(c.cmd);
        if (!c.param.empty()) tag += " " + italic(c.param);
        tag = replace_all(tag, " or ", "\\fR or \\fI");  // between alternative forms (sync)
        tagged(out, tag, c.label);
        if (const std::string_view note = command_note(c.cmd); !note.empty())
            out += ".IP\n" + roff_line(note) + "\n";
    }

    section(out, "OPTIONS");
    const HelpDefaults defaults = manual_defaults();
    for (const auto& option : option_table()) {
        std::string help = option_help(option, defaults);
        if (!option.choices.empty() && help.find(option.choices.front()) == std::string::npos)
            help += " One of: " + join(option.choices) + ".";
        tagged(out, option_tag(option), help);
    }

    section(out, "CONFIGURATION FILE");
    out += roff_line(
               "Settings are read from ~/.tevraCfg, or the file named by tevcli_CONFIG or --config. "
               "It holds lines \"key = value\" below a \"[default]\" header; tevcli --configure "
               "writes it after asking for the keys and the endpoint, and tevcli --dump-config prints "
               "every key in this format. A value \"$NAME\" stands for the environment variable "
               "NAME. Options given on the command line win over the file.") +
           "\n.PP\nThe keys, with their defaults:\n";
    for (const auto& key : Config::option_list()) {
        std::string value = runtime_default(key);
        const bool literal = value.empty() && !shown_default(key, defaults).empty();
        if (value.empty()) value = literal ? shown_default(key, defaults) : "empty";
        out += ".TP\n" + bold(key) + "\n" + roff_line(Config::key_description(key)) + "\n";
        out += "Default: " + roff_text(value, literal) + "\n";
    }

    if (!json_roff.empty()) {
        section(out, "JSON OUTPUT");
        out += json_roff;
    }

    section(out, "FILES");
    tagged(out, bold("~/.tevraCfg"),
           "The configuration file, unless tevcli_CONFIG or --config names another; written by --configure.");
    tagged(out, "the file named by " + bold("cache_file") + " or " + bold("--cache-file"),
           "MD5 sums of local files kept between runs of put and sync, so unchanged files are not read "
           "again.");

    section(out, "ENVIRONMENT");
    for (const auto& var : environment_table())
        if (!var.for_tests) tagged(out, bold(var.name), var.meaning);

    section(out, "EXIT STATUS");
    for (const auto& row : exit_code_table()) tagged(out, bold(std::to_string(row.code)), row.meaning);
    out += ".PP\n" + roff_line(kRareExitCodes) + "\n";

    section(out, "EXAMPLES");
    for (size_t k = 0; k < examples.size(); ++k) {
        if (k > 0) out += ".PP\n";
        out += roff_line(examples[k].description) + "\n.PP\n.RS 4\n.nf\n";
        for (const auto& command : examples[k].commands) out += roff_line(command, true) + "\n";
        out += ".fi\n.RE\n";
    }

    section(out, "SEE ALSO");
    out += ".BR gpg (1)\n.PP\n";
    out += roff_line(std::string("The tevcli website: ") + kWebsite) + "\n";
    return out;
}

namespace {

// Whether the completion's listing needs the option too; fails on a name the option table lacks.
bool connects(const OptionSpec& option) {
    for (const char* name : kConnectionOptions) {
        bool found = false;
        for (const auto& o : option_table()) found = found || name == std::string_view(o.long_name);
        if (!found) throw std::runtime_error(std::string("connection option not in the table: --") + name);
    }
    for (const char* name : kConnectionOptions)
        if (name == std::string_view(option.long_name)) return true;
    return false;
}

// The option's names as typed: the long form, then the short one.
std::vector<std::string> option_names(const OptionSpec& option) {
    std::vector<std::string> names{std::string("--") + option.long_name};
    if (option.short_name) names.push_back(std::string("-") + option.short_name);
    return names;
}

bool file_valued(const OptionSpec& option) {
    return option.takes_value() && option.shown_metavar() == "FILE";
}

// The cases of a shell function that prints what parameter $2 of command $1 takes (bash and zsh alike).
std::string parameter_cases() {
    std::string cases;
    for (const auto& c : get_commands_list()) {
        const std::vector<std::string> kinds = parameter_kinds(c.param);
        for (size_t k = 0; k < kinds.size(); ++k)
            if (kinds[k] != "-")
                cases += sformat("    %s:%zu) echo '%s' ;;\n", c.cmd.c_str(), k + 1, kinds[k].c_str());
    }
    return cases;
}

}  // namespace

std::string bash_completion() {
    std::vector<std::string> options, valued, file_valued_names, connection;
    std::string option_choices;
    for (const auto& option : option_table()) {
        const std::vector<std::string> names = option_names(option);
        const bool connecting = connects(option);
        for (const auto& name : names) {
            options.push_back(name);
            if (option.takes_value()) valued.push_back(name);
            if (file_valued(option)) file_valued_names.push_back(name);
            if (connecting) connection.push_back(name);
        }
        if (!option.choices.empty())
            option_choices += "    " + join(names, "|") + ") echo '" + join(option.choices) + "' ;;\n";
    }
    std::vector<std::string> commands;
    for (const auto& c : get_commands_list()) commands.push_back(c.cmd);
    std::string script = kBashTemplate;
    script = replace_all(script, "@COMMANDS@", join(commands));
    script = replace_all(script, "@OPTIONS@", join(options));
    script = replace_all(script, "@VALUED@", join(valued));
    script = replace_all(script, "@FILE_VALUED@", join(file_valued_names));
    script = replace_all(script, "@CONNECTION@", join(connection));
    script = replace_all(script, "@OPTION_CHOICES@", option_choices);
    script = replace_all(script, "@PARAMETERS@", parameter_cases());
    return script;
}

namespace {

// Text inside a single-quoted zsh word.
std::string zsh_quoted(const std::string& text) {
    return replace_all(text, "'", "'\\''");
}

// Text inside one zsh option or command description: zsh reads backslashes, brackets and colons there
// as syntax, so they are escaped.
std::string zsh_field(std::string text) {
    text = replace_all(text, "\\", "\\\\");
    for (const char* c : {"[", "]", ":"}) text = replace_all(text, c, std::string("\\") + c);
    return text;
}

// The zsh completion lines of one option, one per name it is typed by: the first sentence of its help,
// then its value and how to complete it.
std::string zsh_option_lines(const OptionSpec& option, const HelpDefaults& defaults) {
    std::string help = option_help(option, defaults);
    if (const size_t stop = help.find(". "); stop != std::string::npos) help.resize(stop);
    std::string value;
    if (option.takes_value()) {
        const std::string action = !option.choices.empty() ? "(" + join(option.choices) + ")"
                                   : file_valued(option)   ? "_files"
                                                           : " ";
        value = ":" + zsh_field(option.shown_metavar()) + ":" + action;
    }
    const bool repeated = option.kind == OptKind::Append;
    std::string lines;
    for (const auto& name : option_names(option)) {
        const bool is_long = name.size() > 2;
        const std::string joiner = !option.takes_value() ? "" : is_long ? "=" : "+";
        lines += "    '" +
                 zsh_quoted(std::string(repeated ? "*" : "") + name + joiner + "[" + zsh_field(help) + "]" +
                            value) +
                 "' \\\n";
    }
    return lines;
}

constexpr const char* kZshTemplate = R"ZSH(#compdef tevcli
# zsh completion for tevcli
# Generated by tevcli_docgen from the program's option and command tables; do not edit.

# What parameter $2 of command $1 takes: remote, a list of fixed words, or nothing known.
_tevcli_parameter() {
    case $1:$2 in
@PARAMETERS@    esac
}

# tevra:// URIs one level below $2 (buckets while $2 names none), from the program's own listing with
# the connection options given on the line. A slow or dead server gets one second, then nothing.
_tevcli_remote() {
    local prog=$1 word=$2 target= listing line uri
    shift 2
    [[ $word == tevra://*/* ]] && target=$word
    listing=$(timeout -k 0.2 1 $prog "$@" --no-progress ls ${target:+"$target"} </dev/null 2>/dev/null) ||
        return 1
    local -a dirs objects
    for line in ${(f)listing}; do
        uri=${line#* tevra://}
        [[ $uri == $line ]] && continue
        uri=tevra://$uri
        [[ -n $target ]] || uri+=/
        [[ $uri == ${word}* ]] || continue
        if [[ $uri == */ ]]; then dirs+=($uri); else objects+=($uri); fi
    done
    local ret=1
    compadd -S '' -- $dirs && ret=0
    compadd -- $objects && ret=0
    return ret
}

_tevcli() {
    local prog=$words[1] curcontext=$curcontext state line ret=1
    typeset -A opt_args
    _arguments -C -s -S : @OPTION_LINES@    '1:command:->command'     '*::parameter:->parameter' && ret=0
    case $state in
    command)
        local -a commands=(
@COMMANDS@        )
        _describe -t commands 'tevcli command' commands && ret=0
        ;;
    parameter)
        local kind=$(_tevcli_parameter $words[1] $((CURRENT - 1))) word=${(Q)PREFIX} name
        local -a conn
        for name in @CONNECTION@; do
            (( ${+opt_args[$name]} )) || continue
            conn+=($name)
            [[ -n ${opt_args[$name]} ]] && conn+=(${opt_args[$name]/#\~\//$HOME/})
        done
        if [[ $word == tevra:* || ( -z $word && $kind == remote ) ]]; then
            _tevcli_remote $prog ${word:-tevra://} $conn && ret=0
        elif [[ -n $kind && $kind != remote ]]; then
            compadd -- ${=kind} && ret=0
        else
            _files && ret=0
            [[ -n $word && tevra:// == $word* ]] && compadd -S '' -- tevra:// && ret=0
        fi
        ;;
    esac
    return ret
}

_tevcli "$@"
)ZSH";

}  // namespace

std::string zsh_completion() {
    std::string option_lines, commands;
    std::vector<std::string> connection;
    const HelpDefaults defaults = manual_defaults();
    for (const auto& option : option_table()) {
        option_lines += zsh_option_lines(option, defaults);
        if (connects(option))
            for (const auto& name : option_names(option)) connection.push_back(name);
    }
    for (const auto& c : get_commands_list())
        commands += "            '" + zsh_quoted(zsh_field(c.cmd) + ":" + zsh_field(c.label)) + "'\n";
    std::string script = kZshTemplate;
    script = replace_all(script, "@PARAMETERS@", parameter_cases());
    script = replace_all(script, "@OPTION_LINES@", option_lines);
    script = replace_all(script, "@COMMANDS@", commands);
    script = replace_all(script, "@CONNECTION@", join(connection));
    return script;
}

std::string exit_codes_markdown() {
    std::string out = "| code | meaning |\n|---|---|\n";
    for (const auto& row : exit_code_table()) {
        std::string meaning = row.meaning;
        meaning = replace_all(meaning, "--stop-on-error", "`--stop-on-error`");
        out += sformat("| %d | %s |\n", row.code, meaning.c_str());
    }
    return out;
}

}  // namespace tev::docgen
