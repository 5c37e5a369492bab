// Writes docs/modules.md from the builtin modules' own member tables and one
// description row per member (docs/module_descriptions.tsv), so the reference
// lists exactly the members the library has.
//   module_docs_gen TSV OUT.md      writes the reference
//   module_docs_gen --check TSV MD  fails when a member has no description, a
//                                   row names no member, or MD is not what
//                                   would be written
// A row is "Module.Member<TAB>on failure<TAB>what it does".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/modules.h"
#include "core/print.h"

namespace {

using namespace pelkor;

// Joins two sources, the modules' member tables and the TSV rows, into one Markdown text, and
// reports where they disagree. ReadRows fills a map keyed by "Module.Member"; Render then walks
// the modules, marks each row it uses, and finally reports the rows left unmarked. Problems
// collect in one string instead of stopping the run, so a single run shows them together. main
// writes the text or compares it with the existing file, and any problem makes the exit code 1.
struct Row {
    std::string failure;
    std::string description;
    bool used = false;
};

// Returns false only when the file cannot be opened. Bad lines are reported in problems and
// reading goes on, which is why main can ignore the result and look at problems alone.
bool ReadRows(const char* path, std::map<std::string, Row>* rows, std::string* problems) {
    std::ifstream in(path);
    if (!in) {
        *problems += std::string("cannot read ") + path + "\n";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#') continue;
        // For "File.Read<TAB>nil<TAB>Reads", a is 9 and b is 13, so the failure text is the 3
        // characters from position 10. The check below also refuses a third tab, which would mean
        // a fourth field.
        size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos) {
            *problems += std::string(path) + ":" + std::to_string(number) +
                         ": not three tab-separated fields\n";
            continue;
        }
        std::string key = line.substr(0, a);
        if (rows->count(key))
            *problems += std::string(path) + ":" + std::to_string(number) + ": " + key + " twice\n";
        // A repeated key has been reported above; its later row then overwrites the earlier one.
        Row& r = (*rows)[key];
        r.failure = line.substr(a + 1, b - a - 1);
        r.description = line.substr(b + 1);
        // The row stays in the map despite the empty field, so Render does not report the same
        // member again as undescribed.
        if (r.failure.empty() || r.description.empty())
            *problems += std::string(path) + ":" + std::to_string(number) + ": " + key +
                         " has an empty field\n";
    }
    return true;
}

std::string Mask(uint32_t mask) {
    // No mask: the engine checks nothing before the member runs.
    if (mask == 0) return "any";
    char text[160];
    FormatTypeMask(mask, text, sizeof text);
    return text;
}

// "(int, string, [bool], ...)" from the counts and the argument masks.
std::string Arguments(const BuiltinMember& m) {
    std::string out = "(";
    // ARGS_VARIADIC is a marker and must not be used as a loop bound. With one required string it
    // gives "(string, ...)".
    int optional = m.optional == ARGS_VARIADIC ? 0 : m.optional;
    for (int i = 0; i < m.required + optional; i++) {
        if (i) out += ", ";
        // A signature holds six argument masks. Later parameters have none to read and are shown
        // as "any", since the engine does not check their types.
        std::string type = i < 6 ? Mask(m.signature->args[i]) : "any";
        out += i < m.required ? type : "[" + type + "]";
    }
    // Without required arguments there is nothing to separate, so the result is "(...)".
    if (m.optional == ARGS_VARIADIC) out += m.required ? ", ..." : "...";
    return out + ")";
}

// A bare pipe would end the Markdown table cell, and type unions contain them: "int | string"
// becomes "int \| string".
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '|')
            out += "\\|";
        else
            out += c;
    }
    return out;
}

// Modules and members appear in the order of their tables, so equal input gives equal text, which
// the --check comparison depends on. rows is not const because the used marks are set here.
std::string Render(std::map<std::string, Row>& rows, std::string* problems) {
    std::ostringstream md;
    md << "# Builtin modules\n\n"
          "Every member of the "
       << BUILTIN_MODULE_COUNT
       << " builtin modules, module by module. "
          "This file is generated from the modules' own member tables and the descriptions in "
          "`docs/module_descriptions.tsv`; edit those and run "
          "`cmake --build build --target module_docs` (a test fails when the two disagree).\n\n"
          "A member is called as `Module.Member(...)`. **Arguments** are the kinds the engine "
          "checks before the member runs (`[kind]`: optional; `...`: any number more; a nil "
          "argument passes every check). A value of the wrong kind raises a type error; "
          "**Result** is the kind the member returns when it succeeds, and **On failure** what "
          "it returns instead when it fails without raising (—: the description names no "
          "failure result of its own). Members whose names end in `Async` "
          "are awaited: `let n = await File.ReadAsync(...)`.\n\n";
    md << "Modules:";
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        const BuiltinModule* mod = kBuiltinModuleTable[i];
        md << (i ? ", " : " ") << "[" << mod->name << "](#" << mod->name << ")";
    }
    md << ".\n";
    for (int i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        const BuiltinModule* mod = kBuiltinModuleTable[i];
        md << "\n## " << mod->name << "\n\n";
        md << "| Member | Arguments | Result | On failure | What it does "
              "|\n|---|---|---|---|---|\n";
        for (uint64_t j = 0; j < mod->memberCount; j++) {
            const BuiltinMember& m = mod->members[j];
            std::string key = std::string(mod->name) + "." + mod->memberNames[j];
            auto found = rows.find(key);
            if (found == rows.end()) {
                *problems += key + ": no description in the table\n";
                // The member is left out of the text, and the problem recorded above keeps that
                // text from being written.
                continue;
            }
            found->second.used = true;
            // Arguments reads the signature without a null check, so it is called only when this
            // holds. Other members are listed as "constant" with their own type as the result.
            bool function = m.type == TYPE_BUILTIN && m.signature;
            md << "| `" << key << "` | " << (function ? Escape(Arguments(m)) : "constant") << " | "
               << Escape(function ? Mask(m.signature->result) : Mask(m.type)) << " | "
               << found->second.failure << " | " << found->second.description << " |\n";
        }
    }
    // This has to follow the module loop, which sets the marks. Keys come out sorted, as the map
    // keeps them.
    for (auto& [key, row] : rows)
        if (!row.used) *problems += key + ": described, but no module has this member\n";
    return md.str();
}

}  // namespace

int main(int argc, char** argv) {
    bool check = argc == 4 && std::strcmp(argv[1], "--check") == 0;
    if (!check && argc != 3) {
        std::fprintf(stderr,
                     "usage: module_docs_gen TSV OUT.md | module_docs_gen --check TSV MD\n");
        // Exit code 2 means wrong usage; 1 is kept for problems found in the data or files.
        return 2;
    }
    const char* tsv = argv[check ? 2 : 1];
    const char* md = argv[check ? 3 : 2];
    std::map<std::string, Row> rows;
    std::string problems;
    ReadRows(tsv, &rows, &problems);
    // Rendering goes ahead even after read problems, so that missing and unknown members are
    // reported in the same run.
    std::string text = Render(rows, &problems);
    if (check) {
        // A file that cannot be read compares as empty text, which never equals the rendered page,
        // so it is reported as out of date.
        std::ifstream in(md);
        std::ostringstream have;
        have << in.rdbuf();
        if (have.str() != text)
            problems +=
                std::string(md) + " is out of date: run cmake --build build --target module_docs\n";
    } else if (problems.empty()) {
        // Reached only without problems, so an incomplete page never replaces a good one.
        std::ofstream out(md);
        out << text;
        if (!out) problems += std::string("cannot write ") + md + "\n";
    }
    if (!problems.empty()) {
        std::fputs(problems.c_str(), stderr);
        return 1;
    }
    return 0;
}
