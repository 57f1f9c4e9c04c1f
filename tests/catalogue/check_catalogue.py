#!/usr/bin/env python3
"""Compares every copy of the operation catalogue with src/requests/operations.json.

Each operation is written in many files: the public header, the export tables, the operation
table, the tool's command table, the mock, both packages and the tests' own table. This reads
each of them with plain regular expressions, compares what it finds with the catalogue, and
prints every disagreement (file, what, expected, found) before it fails. It also compares the
header's table of the texts the library writes with enum kestrow_failure and with README.md's
table, row by row (the causes each row names, both ways), the shape of the header's comment on
each export (what it does, then Returns, NULL, Writes and Threads in that order), and the
versions the packages name with the header's.

    check_catalogue.py [--root DIR]     (DIR: the source tree; default: the one holding this file)

Standard library only. Exit status 0 when every copy agrees, 1 otherwise.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

CATALOGUE = "src/requests/operations.json"
HEADER = "include/kestrow.h"
README = "README.md"
EXPORT_SOURCES = ("src/exports/catalogue_exports.cpp", "src/exports/raw_requests.cpp")
LINKER_MAP = "src/exports/kestrow.map"
WINDOWS_DEF = "src/exports/windows/kestrow.def.in"
EXPORTS_LIST = "tests/exports.txt"
REQUEST_TYPES = "src/requests/request_types.h"
OPERATION_TABLE = "src/requests/operation_table.cpp"
TOOL_COMMANDS = "tools/cli/commands.cpp"
MOCK = "tools/mock/mock_endpoint.cpp"
PY_LIBRARY = "bindings/python/kestrow/_library.py"
PY_ASYNC = "bindings/python/kestrow/_async.py"
PY_CLIENT = "bindings/python/kestrow/__init__.py"
NODE_LIBRARY = "bindings/node/lib/library.js"
NODE_ENGINE = "bindings/node/lib/engine.js"
NODE_CLIENT = "bindings/node/index.js"
NODE_TYPES = "bindings/node/index.d.ts"
NODE_PACKAGE = "bindings/node/package.json"
TEST_OPERATIONS = "tests/support/operations.h"
# Every file the check reads.
COPIES = (CATALOGUE, HEADER, README) + EXPORT_SOURCES + (
    LINKER_MAP, WINDOWS_DEF, EXPORTS_LIST, REQUEST_TYPES, OPERATION_TABLE, TOOL_COMMANDS, MOCK, PY_LIBRARY, PY_ASYNC,
    PY_CLIENT, NODE_LIBRARY, NODE_ENGINE, NODE_CLIENT, NODE_TYPES, NODE_PACKAGE, TEST_OPERATIONS)

# The catalogue's closed vocabularies.
SHAPE_WORDS = ("response", "text", "list", "number", "password")
RETURNS = ("int", "void")
KINDS = {"read": "kReads", "write": "kChanges"}
TOOL_KINDS = {"read": "kRead", "write": "kWrite"}
# SubmitOperation's arguments, in its order: what an export's shape is without the response.
SUBMIT_WORDS = ("text", "list", "number", "password")
# The ctypes names _library.py gives each word of a shape (a list is its array and its count).
CTYPES_OF = {"response": ["_buffer"], "text": ["_text"], "password": ["_text"], "list": ["_list", "_int"],
             "number": ["_int"]}
CTYPES_RESULT = {"int": "_int", "void": "None"}
# What the Python client's lambdas name each argument of an export (after the handle h).
PY_ARGUMENT_ROLES = {"b": "response", "pw": "password", "data": "text", "start": "number", "array": "list",
                     "len(entries)": "count"}


class CheckError(Exception):
    """A copy that cannot be read the way the check reads it: itself a disagreement."""


class Report:
    """Every disagreement found, in the order found."""

    def __init__(self):
        self.findings = []

    def disagree(self, path, what, expected, found):
        self.findings.append((path, what, expected, found))

    def compare(self, path, what, expected, found):
        if expected != found:
            self.disagree(path, what, expected, found)

    def compare_sets(self, path, what, expected, found):
        missing, extra = sorted(set(expected) - set(found)), sorted(set(found) - set(expected))
        if missing:
            self.disagree(path, what + ": missing", ", ".join(missing), "absent")
        if extra:
            self.disagree(path, what + ": not in the catalogue", "absent", ", ".join(extra))

    def print(self, out):
        for path, what, expected, found in self.findings:
            out.write(f"{path}: {what}: expected {shown(expected)}, found {shown(found)}\n")


def shown(value):
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(str(v) for v in value) + "]"
    return repr(value) if isinstance(value, str) and value == "" else str(value)


class Tree:
    """The source tree's files, each read once."""

    def __init__(self, root):
        self.root = root
        self._texts = {}

    def text(self, path):
        if path not in self._texts:
            try:
                with open(os.path.join(self.root, path), encoding="utf-8") as file:
                    self._texts[path] = file.read()
            except OSError as error:
                raise CheckError(f"{path}: cannot be read: {error.strerror}") from None
        return self._texts[path]


def search(pattern, text, path, what, flags=re.S):
    match = re.search(pattern, text, flags)
    if match is None:
        raise CheckError(f"{path}: {what} not found")
    return match


# ---- the catalogue ---------------------------------------------------------------------------

def load_catalogue(tree):
    try:
        operations = json.loads(tree.text(CATALOGUE))["operations"]
    except (ValueError, KeyError) as error:
        raise CheckError(f"{CATALOGUE}: not a catalogue: {error}") from None
    return operations


def exports_of(catalogue):
    """One entry per export, in the catalogue's order (an export may have several tool commands)."""
    seen = {}
    for operation in catalogue:
        seen.setdefault(operation["export"], operation)
    return list(seen.values())


def shape_words(operation):
    return operation["shape"].split(",") if operation["shape"] else []


def submit_words(operation):
    return [word for word in shape_words(operation) if word != "response"]


def check_catalogue_itself(tree, catalogue, report):
    """The vocabulary, the fields that follow from others, the names that must be unique."""
    for operation in catalogue:
        where = f"operation {operation.get('tool')!r}"
        words = shape_words(operation)
        unknown = [word for word in words if word not in SHAPE_WORDS]
        if unknown or words.count("response") != 1:
            report.disagree(CATALOGUE, f"{where}: shape", "one response and words of " + "/".join(SHAPE_WORDS),
                            operation["shape"])
        report.compare(CATALOGUE, f"{where}: password", "password" in words, operation["password"])
        if operation["returns"] not in RETURNS:
            report.disagree(CATALOGUE, f"{where}: returns", " or ".join(RETURNS), operation["returns"])
        if operation["kind"] not in KINDS:
            report.disagree(CATALOGUE, f"{where}: kind", " or ".join(KINDS), operation["kind"])
    per_export = {}
    for operation in catalogue:
        fields = {key: operation[key] for key in ("operation", "code", "returns", "shape", "requestType", "kind")}
        first = per_export.setdefault(operation["export"], fields)
        for key, value in fields.items():
            report.compare(CATALOGUE, f"{operation['export']}: {key} of {operation['tool']!r} (as its other entries)",
                           first[key], value)
    codes = [operation["code"] for operation in exports_of(catalogue)]
    duplicated = sorted({code for code in codes if codes.count(code) > 1})
    report.compare(CATALOGUE, "codes used by more than one export", [], duplicated)
    for language in ("tool", "python", "node"):
        names = [name for operation in catalogue for name in as_list(operation[language])]
        duplicated = sorted({name for name in names if names.count(name) > 1})
        report.compare(CATALOGUE, f"{language} names given twice", [], duplicated)


def as_list(value):
    return value if isinstance(value, list) else [value]


# ---- C parameter lists (the header, the export sources, the Node package's signatures) -------

def c_shape(parameters, path, what):
    """The catalogue's shape of a C parameter list (after the client handle): a char* buffer the
    reply goes into is the response, a const char* named password the password, another const
    char* a text, a pointer to pointers a list (with the int count after it), an int a number."""
    parts = [" ".join(part.split()) for part in parameters.split(",")]
    if not parts or "client" not in parts[0]:
        raise CheckError(f"{path}: {what}: the client handle does not come first ({parameters.strip()})")
    words = []
    for part in parts[1:]:
        name = re.sub(r"^.*?(\w+)$", r"\1", part)
        stars = part.count("*")
        if stars == 2:
            words.append("list")
        elif stars == 1 and name == "password":
            words.append("password")
        elif stars == 1 and not part.startswith("const"):
            words.append("response")
        elif stars == 1:
            words.append("text")
        elif re.match(r"int\b", part) and words[-1:] == ["list"]:
            words.append("count")
        elif re.match(r"int\b", part):
            words.append("number")
        else:
            raise CheckError(f"{path}: {what}: a parameter of no known kind: {part}")
    return ",".join(word for word in words if word != "count")


def c_prototypes(text):
    """name -> (result, parameter text) of every `KESTROW_API int|void Name(...)` in the text."""
    return {m.group(2): (m.group(1), m.group(3))
            for m in re.finditer(r"KESTROW_API\s+(int|void)\s+(\w+)\s*\(([^)]*)\)", text)}


def check_c_prototypes(path, prototypes, catalogue, report):
    for operation in exports_of(catalogue):
        export = operation["export"]
        if export not in prototypes:
            report.disagree(path, f"{export}: declaration", "present", "absent")
            continue
        result, parameters = prototypes[export]
        report.compare(path, f"{export}: result", operation["returns"], result)
        try:
            report.compare(path, f"{export}: parameters", operation["shape"], c_shape(parameters, path, export))
        except CheckError as error:
            report.disagree(path, f"{export}: parameters", operation["shape"], str(error))


# ---- the header -----------------------------------------------------------------------------

def enum_members(tree, enum_name):
    body = search(r"enum " + enum_name + r"\s*\{(.*?)\};", tree.text(HEADER), HEADER, f"enum {enum_name}").group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"(KESTROW_\w+)\s*=\s*(\d+)", body)}


def operation_enum(tree):
    return enum_members(tree, "kestrow_operation")


def header_c_section(tree):
    return search(r'extern "C" \{(.*?)\} /\* extern "C" \*/', tree.text(HEADER), HEADER,
                  'the extern "C" block').group(1)


def check_header(tree, catalogue, report):
    enum = operation_enum(tree)
    report.compare_sets(HEADER, "enum kestrow_operation members", [op["operation"] for op in catalogue], enum)
    for operation in exports_of(catalogue):
        if operation["operation"] in enum:
            report.compare(HEADER, f"enum kestrow_operation: {operation['operation']} ({operation['export']})",
                           operation["code"], enum[operation["operation"]])
    check_c_prototypes(HEADER, c_prototypes(header_c_section(tree)), catalogue, report)
    reads_comment = search(r"Those that only read the server:(.*?);", tree.text(HEADER), HEADER,
                           "the list of operations that only read (before enum kestrow_operation)").group(1)
    listed = ["KESTROW_OP_" + name for name in re.findall(r"[A-Z][A-Z_]*[A-Z]", reads_comment)]
    reads = [op["operation"] for op in exports_of(catalogue) if op["kind"] == "read"]
    report.compare_sets(HEADER, "the operations that only read (comment before enum kestrow_operation)", reads, listed)


# ---- export tables --------------------------------------------------------------------------

def check_export_sources(tree, catalogue, report):
    """Each export's definition: its parameters and the operation code it runs."""
    defined = {}
    for path in EXPORT_SOURCES:
        for match in re.finditer(r"KESTROW_API\s+(int|void)\s+(\w+)\s*\(([^)]*)\)\s*\{(.*?)^\}", tree.text(path),
                                 re.S | re.M):
            codes = re.findall(r"KESTROW_OP_\w+", match.group(4))
            defined[match.group(2)] = (path, match.group(1), match.group(3), codes)
    for operation in exports_of(catalogue):
        export = operation["export"]
        if export not in defined:
            report.disagree(" or ".join(EXPORT_SOURCES), f"{export}: definition", "present", "absent")
            continue
        path, result, parameters, codes = defined[export]
        check_c_prototypes(path, {export: (result, parameters)}, [operation], report)
        report.compare(path, f"{export}: operation code it runs", [operation["operation"]], codes)


def header_c_functions(tree):
    return set(re.findall(r"KESTROW_API\s+[\w\s\*]*?\b(\w+)\s*\(", header_c_section(tree)))


def header_cpp_data(tree):
    return set(re.findall(r"extern\s+KESTROW_API\s+[\w\s\*]*?\b(\w+)\s*;", tree.text(HEADER)))


def linker_map_names(tree):
    text = re.sub(r"/\*.*?\*/", "", tree.text(LINKER_MAP), flags=re.S)
    section = search(r"global:(.*?)extern \"C\+\+\"", text, LINKER_MAP, 'the global names before extern "C++"').group(1)
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*;", section))


def windows_def_names(tree):
    section = search(r"^EXPORTS\s*$(.*)", tree.text(WINDOWS_DEF), WINDOWS_DEF, "EXPORTS", re.S | re.M).group(1)
    return set(re.findall(r"^\s+([A-Za-z]\w*)\s*$", section, re.M))


def exports_list_names(tree):
    names = {line.strip() for line in tree.text(EXPORTS_LIST).splitlines() if line.strip()}
    return {name for name in names if not name.startswith("_Z")} - header_cpp_data(tree)


def check_export_lists(tree, catalogue, report):
    """The operation exports in each list of exports, and every list naming the header's C functions."""
    declared = header_c_functions(tree)
    for path, names in ((LINKER_MAP, linker_map_names), (WINDOWS_DEF, windows_def_names),
                        (EXPORTS_LIST, exports_list_names)):
        listed = names(tree)
        for operation in exports_of(catalogue):
            if operation["export"] not in listed:
                report.disagree(path, f"{operation['export']}: exported", "listed", "absent")
        for name in sorted(declared - listed - {op["export"] for op in catalogue}):
            report.disagree(path, f"{name} (a C function of {HEADER}): exported", "listed", "absent")
        for name in sorted(listed - declared):
            report.disagree(path, f"{name}: exported", f"declared in {HEADER}", "not declared there")


# ---- request types, the operation table, the mock ---------------------------------------------

def request_type_constants(tree):
    return dict(re.findall(r"\b(k\w+)\s*=\s*\"(\w+)\"", tree.text(REQUEST_TYPES)))


NEEDS_FLAGS = {"kText": "text", "kList": "list", "kPassword": "password"}


def operation_table_rows(tree):
    text = tree.text(OPERATION_TABLE)
    body = search(r"kOperations\[\]\s*=\s*\{(.*?)\n\};", text, OPERATION_TABLE, "kOperations").group(1)
    rows = {}
    row = re.compile(r"\{\.code = (KESTROW_OP_\w+), \.needs = ([\w |]+?), \.effect = (\w+), \.build = (.*?)\},?\s*$",
                     re.M)
    for match in row.finditer(body):
        code, needs, effect, build = match.groups()
        flags = {word.strip() for word in needs.split("|")} - {"kNothing"}
        unknown = flags - set(NEEDS_FLAGS)
        if unknown:
            raise CheckError(f"{OPERATION_TABLE}: {code}: needs {', '.join(sorted(unknown))}, which the check does not know")
        entry = {NEEDS_FLAGS[flag]: flag in flags for flag in NEEDS_FLAGS}
        entry.update({"effect": effect, "run": build})
        rows.setdefault(code, []).append(entry)
    if not rows:
        raise CheckError(f"{OPERATION_TABLE}: no row of kOperations reads as {{.code = ..., .needs = ..., "
                         ".effect = ..., .build = ...}}")
    return rows


def check_operation_table(tree, catalogue, report):
    rows = operation_table_rows(tree)
    constants = request_type_constants(tree)
    for operation in exports_of(catalogue):
        code = operation["operation"]
        found = rows.get(code, [])
        if len(found) != 1:
            report.disagree(OPERATION_TABLE, f"{code} ({operation['export']}): rows", 1, len(found))
            continue
        row, words = found[0], submit_words(operation)
        report.compare(OPERATION_TABLE, f"{code} ({operation['export']}): effect", KINDS[operation["kind"]],
                       row["effect"])
        for flag in ("text", "list", "password"):
            report.compare(OPERATION_TABLE, f"{code} ({operation['export']}): needs {flag}", flag in words, row[flag])
        constant = re.search(r"&rt::(\w+)", row["run"])
        if constant:
            report.compare(OPERATION_TABLE, f"{code} ({operation['export']}): RequestType of rt::{constant.group(1)}",
                           operation["requestType"], constants.get(constant.group(1)))
    report.compare_sets(OPERATION_TABLE, "rows", [op["operation"] for op in catalogue], rows)


def check_request_types(tree, catalogue, report):
    """Every RequestType in request_types.h, or in a fixed text of the operation table."""
    constants = set(request_type_constants(tree).values())
    fixed = set(re.findall(r'"RequestType":"(\w+)"', tree.text(OPERATION_TABLE)))
    types = {op["requestType"] for op in catalogue if op["requestType"] is not None}
    for request_type in sorted(types - constants - fixed):
        report.disagree(REQUEST_TYPES, f"RequestType {request_type}", "a constant (or a fixed text of "
                        f"{OPERATION_TABLE})", "absent")
    for request_type in sorted(constants - types):
        report.disagree(REQUEST_TYPES, f"RequestType {request_type}", "in the catalogue", "not there")


def check_mock(tree, catalogue, report):
    handlers = {m.group(1): m.group(2) == "true"
                for m in re.finditer(r'\{"(\w+)",\s*\{&MockEndpoint::\w+,\s*(true|false)\}\}', tree.text(MOCK))}
    types = {}
    for operation in catalogue:
        if operation["requestType"] is not None:
            types.setdefault(operation["requestType"], operation["password"])
    report.compare_sets(MOCK, "request types answered", types, handlers)
    for request_type, password in types.items():
        if request_type in handlers:
            report.compare(MOCK, f"{request_type}: asks for the password", password, handlers[request_type])


# ---- the tool ----------------------------------------------------------------------------------

def split_arguments(text):
    """The comma-separated arguments of a call, commas inside brackets left alone."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "([{<":
            depth += 1
        elif char in ")]}>":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def call_arguments(text, start):
    """The text between the parenthesis at text[start] and the one that closes it."""
    depth = 0
    for index in range(start, len(text)):
        depth += {"(": 1, ")": -1}.get(text[index], 0)
        if depth == 0:
            return text[start + 1:index]
    raise CheckError("unbalanced parentheses")


def tool_submissions(text):
    """Each `Submit(c, CODE, text, list, number)` in the text: (code, the words it passes)."""
    found = []
    for match in re.finditer(r"\bSubmit\(", text):
        arguments = split_arguments(call_arguments(text, match.end() - 1))
        used = [word for word, value in zip(("text", "list", "number"), arguments[2:]) if value not in ("nullptr", "0")]
        if "list" in used:
            used = [word for word in used if word != "number"]  # the list's count
        found.append((arguments[1], used))
    return found


def tool_helpers(text):
    """name -> its Submit calls, for each helper that makes a command's function."""
    helpers = {}
    for match in re.finditer(r"std::function<int\(const Call&\)>\s+(\w+)\([^)]*\)\s*\{", text):
        body = text[match.end():text.index("\n}", match.end())]
        helpers[match.group(1)] = tool_submissions(body)
    return helpers


def top_level_parts(text, separator=","):
    """text split at each separator outside brackets and C string and character literals, the parts stripped."""
    parts, depth, current, index = [], 0, "", 0
    while index < len(text):
        char = text[index]
        if char in "\"'":
            literal = re.match(char + r"(?:[^" + char + r"\\\n]|\\.)*" + char, text[index:])
            if literal is None:
                raise CheckError(f"an unterminated literal: {text[index:index + 40]}")
            current += literal.group(0)
            index += len(literal.group(0))
            continue
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        if char == separator and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
        index += 1
    if current.strip():
        parts.append(current.strip())
    return parts


def c_string(value):
    """The text of adjacent C string literals, unescaped."""
    pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
    return re.sub(r"\\(.)", r"\1", "".join(pieces))


def designated_rows(table, path, what):
    """Each `{.field = value, ...}` of a table: (its fields by name, the parts written by position)."""
    rows = []
    for row in top_level_parts(table):
        if not (row.startswith("{") and row.endswith("}")):
            raise CheckError(f"{path}: {what}: a row that is not one brace-enclosed initialiser: {row[:60]}")
        fields, positional = {}, []
        for part in top_level_parts(row[1:-1]):
            field = re.match(r"\.(\w+)\s*=\s*(.*)$", part, re.S)
            if field is None:
                positional.append(" ".join(part.split()))
            else:
                fields[field.group(1)] = field.group(2).strip()
        rows.append((fields, positional))
    return rows


TOOL_FIELDS = ("name", "parameters", "maxArguments", "needsPassword", "kind", "submit")


def tool_commands(tree, report):
    """name -> the fields of its row in Commands(), each row a designated initialiser; a row that
    cannot be read so is reported, naming its command, and left out."""
    text = tree.text(TOOL_COMMANDS)
    table = search(r"Commands\(\)\s*\{.*?commands\s*=\s*\{(.*?)\n  \};", text, TOOL_COMMANDS,
                   "Commands()'s table").group(1)
    helpers = tool_helpers(text)
    commands = {}
    for fields, positional in designated_rows(table, TOOL_COMMANDS, "Commands()"):
        name = c_string(fields.get("name", "")) or (c_string(positional[0]) if positional else "?")
        where = f"command {name!r}"
        if positional:
            report.disagree(TOOL_COMMANDS, f"{where}: fields written by position", ".field = value",
                            ", ".join(positional))
        missing = [field for field in TOOL_FIELDS if field not in fields]
        if missing:
            report.disagree(TOOL_COMMANDS, f"{where}: fields", ", ".join("." + f for f in TOOL_FIELDS),
                            "no " + ", ".join("." + f for f in missing))
        if positional or missing:
            continue
        if not re.fullmatch(r"-?\d+", fields["maxArguments"]) or fields["needsPassword"] not in ("true", "false"):
            report.disagree(TOOL_COMMANDS, f"{where}: .maxArguments and .needsPassword", "a number and true or false",
                            f"{fields['maxArguments']} and {fields['needsPassword']}")
            continue
        submit = fields["submit"]
        submissions = tool_submissions(submit)
        for helper in re.findall(r"^(\w+)\((?:KESTROW_OP_\w+)?\)$", submit):
            submissions.extend(helpers.get(helper, []))
        named = re.findall(r"KESTROW_OP_\w+", submit)
        submissions = [(code if code.startswith("KESTROW_OP_") else (named[0] if named else code), used)
                       for code, used in submissions]
        commands[name] = {"parameters": c_string(fields["parameters"]), "most": int(fields["maxArguments"]),
                          "password": fields["needsPassword"] == "true", "kind": fields["kind"],
                          "submissions": submissions}
    return commands


def check_tool(tree, catalogue, report):
    commands = tool_commands(tree, report)
    report.compare_sets(TOOL_COMMANDS, "commands", [op["tool"] for op in catalogue], commands)
    for operation in catalogue:
        command = commands.get(operation["tool"])
        if command is None:
            continue
        where = f"command {operation['tool']!r}"
        report.compare(TOOL_COMMANDS, f"{where}: needs a password", operation["password"], command["password"])
        report.compare(TOOL_COMMANDS, f"{where}: kind", TOOL_KINDS[operation["kind"]], command["kind"])
        report.compare(TOOL_COMMANDS, f"{where}: takes arguments", bool(operation["arguments"]), command["most"] != 0)
        expected = [(operation["operation"], [w for w in submit_words(operation) if w != "password"])]
        report.compare(TOOL_COMMANDS, f"{where}: what it submits (code, arguments)", expected, command["submissions"])


# ---- the Python package ----------------------------------------------------------------------

def check_python_signatures(tree, catalogue, report):
    signatures = {m.group(1): (m.group(2), [a.strip() for a in m.group(3).split(",") if a.strip()])
                  for m in re.finditer(r'"(\w+)":\s*\(([\w.]+),\s*\[([^\]]*)\]\)', tree.text(PY_LIBRARY))}
    for operation in exports_of(catalogue):
        export = operation["export"]
        if export not in signatures:
            report.disagree(PY_LIBRARY, f"{export}: signature", "present", "absent")
            continue
        result, arguments = signatures[export]
        report.compare(PY_LIBRARY, f"{export}: result type", CTYPES_RESULT[operation["returns"]], result)
        expected = ["_client_p"] + [t for word in shape_words(operation) for t in CTYPES_OF[word]]
        report.compare(PY_LIBRARY, f"{export}: argument types", expected, arguments)


def class_body(text, path, pattern):
    start = search(pattern, text, path, f"the class ({pattern})", re.M).end()
    following = re.search(r"^\S", text[start:], re.M)
    return text[start:start + following.start()] if following else text[start:]


def python_methods(body):
    """name -> body of each method of a class, and older name -> name of its aliases."""
    methods, aliases = {}, dict(re.findall(r"^    (\w+) = (\w+)\s*$", body, re.M))
    starts = list(re.finditer(r"^    (?:async )?def (\w+)\(", body, re.M))
    for index, start in enumerate(starts):
        end = starts[index + 1].start() if index + 1 < len(starts) else len(body)
        methods[start.group(1)] = body[start.end():end]
    return methods, aliases


def python_public_names(methods, aliases):
    return {name for name in list(methods) + list(aliases) if not name.startswith("_")}


def check_python_names(path, methods, aliases, catalogue, report):
    names = [name for operation in catalogue for name in operation["python"]]
    report.compare_sets(path, "public methods", names, python_public_names(methods, aliases) - {"close", "aclose"})
    for operation in catalogue:
        first, *older = operation["python"]
        for name in older:
            report.compare(path, f"{name}: older name of", first, aliases.get(name))


def python_client_call(methods, name, depth=0):
    """(the operation name it reports, the export, the arguments' roles) of a Client method,
    following calls to the class's own methods where it makes none itself."""
    body = methods.get(name, "")
    helper = re.search(r'self\._(simple|field|list)\("(\w+)", "(\w+)"', body)
    if helper:
        shape = python_helper_shape(methods, "_" + helper.group(1))
        return helper.group(2), helper.group(3), shape
    direct = re.search(r'self\._call\("(\w+)", lambda h, b: self\._lib\.(\w+)\(h, ([^\n]*)\)\)\s*$', body, re.M)
    if direct:
        return direct.group(1), direct.group(2), python_roles(split_arguments(direct.group(3)))
    for called in re.findall(r"self\.(\w+)\(", body):
        if called in methods and depth < 3 and called != name:
            found = python_client_call(methods, called, depth + 1)
            if found:
                return found
    return None


def python_helper_shape(methods, helper):
    call = re.search(r"function\(h, ([^\n]*)\)\)", methods.get(helper, ""))
    return python_roles(split_arguments(call.group(1))) if call else f"no call in {helper}"


def python_roles(arguments):
    roles = [PY_ARGUMENT_ROLES.get(argument, f"?{argument}") for argument in arguments]
    return ",".join(role for role in roles if role != "count")


def check_python_client(tree, catalogue, report):
    methods, aliases = python_methods(class_body(tree.text(PY_CLIENT), PY_CLIENT, r"^class Client\b[^\n]*:\n"))
    check_python_names(PY_CLIENT, methods, aliases, catalogue, report)
    for operation in catalogue:
        name = operation["python"][0]
        found = python_client_call(methods, name)
        if found is None:
            report.disagree(PY_CLIENT, f"{name}: export it calls", operation["export"], "none found")
            continue
        reported, export, shape = found
        if not name.endswith("follow"):  # a follow reports each poll as the call it makes
            report.compare(PY_CLIENT, f"{name}: operation name it reports", name, reported)
        report.compare(PY_CLIENT, f"{name}: export it calls", operation["export"], export)
        report.compare(PY_CLIENT, f"{name}: arguments it passes {export}", operation["shape"], shape)


def python_operation_codes(tree):
    """The module's operation code constants: `_A, _B = range(...)` and `_A = N`."""
    text, codes = tree.text(PY_ASYNC), {}
    for names, arguments in re.findall(r"^((?:_[A-Z_]+,\s*)*_[A-Z_]+)\s*=\s*range\(([\d,\s]+)\)", text, re.M):
        values = range(*[int(a) for a in arguments.split(",")])
        names = [n.strip() for n in names.split(",")]
        if len(names) != len(values):
            raise CheckError(f"{PY_ASYNC}: {len(names)} names for range({arguments}) of {len(values)} codes")
        codes.update(zip(names, values))
    codes.update((name, int(value)) for name, value in re.findall(r"^(_[A-Z_]+)\s*=\s*(\d+)\s*$", text, re.M))
    return codes


def check_python_async(tree, catalogue, report):
    codes = python_operation_codes(tree)
    methods, aliases = python_methods(class_body(tree.text(PY_ASYNC), PY_ASYNC, r"^class AsyncClient\b[^\n]*:\n"))
    check_python_names(PY_ASYNC, methods, aliases, catalogue, report)
    for operation in catalogue:
        name = operation["python"][0]
        call = async_call(methods, name)
        if call is None:
            report.disagree(PY_ASYNC, f"{name}: operation it submits", operation["operation"], "none found")
            continue
        reported, constant, keywords = call
        if not name.endswith("follow"):
            report.compare(PY_ASYNC, f"{name}: operation name it reports", name, reported)
        report.compare(PY_ASYNC, f"{name}: code of {constant} ({operation['operation']})", operation["code"],
                       codes.get(constant))
        report.compare(PY_ASYNC, f"{name}: arguments it submits", submit_words(operation), keywords)


def async_call(methods, name, depth=0):
    body = methods.get(name, "")
    match = re.search(r'self\._call\("(\w+)", (_[A-Z_]+)(.*)\)\s*$', body, re.M)
    if match:
        keywords = dict(re.findall(r"\b(text|entries|number|password)=([^,)]+(?:\([^)]*\))?)", match.group(3)))
        words = {"text": "text", "entries": "list", "number": "number"}
        used = [words[k] for k in ("text", "entries", "number") if k in keywords]
        if keywords.get("password", 'b""').strip() != 'b""':
            used.append("password")
        return match.group(1), match.group(2), used
    for called in re.findall(r"self\.(\w+)\(", body):
        if called in methods and depth < 3 and called != name:
            found = async_call(methods, called, depth + 1)
            if found:
                return found
    return None


# ---- the Node.js package -----------------------------------------------------------------------

def check_node_signatures(tree, catalogue, report):
    signatures = {m.group(1): (m.group(2), m.group(3))
                  for m in re.finditer(r"^\s*(\w+):\s*'(int|void)\s+\w+\(([^)]*)\)'", tree.text(NODE_LIBRARY), re.M)}
    check_c_prototypes(NODE_LIBRARY, signatures, exports_of(catalogue), report)


def check_node_engine(tree, catalogue, report):
    table = search(r"const OPERATIONS = Object\.freeze\(\{(.*?)\}\)", tree.text(NODE_ENGINE), NODE_ENGINE,
                   "OPERATIONS").group(1)
    codes = {name: int(code) for name, code in re.findall(r"(\w+):\s*(\d+)", table)}
    report.compare_sets(NODE_ENGINE, "OPERATIONS", [op["export"] for op in catalogue], codes)
    for operation in exports_of(catalogue):
        if operation["export"] in codes:
            report.compare(NODE_ENGINE, f"OPERATIONS.{operation['export']} ({operation['operation']})",
                           operation["code"], codes[operation["export"]])


def node_methods(tree):
    body = search(r"^class Client \{(.*?)^\}", tree.text(NODE_CLIENT), NODE_CLIENT, "class Client",
                  re.S | re.M).group(1)
    starts = list(re.finditer(r"^  (?:async\s+)?\*?(#?\w+)\(([^)]*)\)\s*\{", body, re.M))
    methods = {}
    for index, start in enumerate(starts):
        end = starts[index + 1].start() if index + 1 < len(starts) else len(body)
        methods[start.group(1)] = body[start.end():end]
    return methods


def node_older_names(tree):
    table = search(r"const OLDER_NAMES = \{(.*?)\};", tree.text(NODE_CLIENT), NODE_CLIENT, "OLDER_NAMES").group(1)
    return dict(re.findall(r"(\w+):\s*'(\w+)'", table))


def node_call(methods, name, depth=0):
    """(the operation name it reports, the export, the blocking call's arguments, what it submits)."""
    body = methods.get(name, "")
    helper = re.search(r"this\.(#\w+)\('(\w+)', '(\w+)'", body)
    if helper and helper.group(1) != "#call":
        inner = node_direct_call(methods.get(helper.group(1), ""))
        return (helper.group(2), helper.group(3)) + inner[2:] if inner else None
    direct = node_direct_call(body)
    if direct:
        return direct
    for called in re.findall(r"this\.(\w+)\(", body):
        if called in methods and depth < 3 and called != name:
            found = node_call(methods, called, depth + 1)
            if found:
                return found
    return None


def node_direct_call(body):
    match = re.search(r"this\.#call\((\w+|'\w+'),\s*(\w+|'\w+'),\s*"
                      r"\(b\) => \[([^\]]*)\],\s*(true|false),\s*\{([^}]*)\}", body)
    if match is None:
        return None
    submission = {}
    for item in split_arguments(match.group(5)):
        key, _, value = item.partition(":")  # `{ text }` is `{ text: text }`
        submission[(value or key).strip()] = key.strip()
    roles = []
    for argument in split_arguments(match.group(3)):
        if argument == "b":
            roles.append("response")
        elif submission.get(argument) == "number" and roles[-1:] == ["list"]:
            continue  # the list's count
        else:
            roles.append(submission.get(argument, f"?{argument}"))
    submitted = [word for word in SUBMIT_WORDS if word in submission.values()]
    if "list" in submitted:
        submitted.remove("number")  # the list's count
    return match.group(1).strip("'"), match.group(2).strip("'"), ",".join(roles), submitted, match.group(4) == "true"


def check_node_client(tree, catalogue, report):
    methods, older = node_methods(tree), node_older_names(tree)
    public = {name for name in methods if not name.startswith("#")} - {"constructor", "close"}
    report.compare_sets(NODE_CLIENT, "methods", [op["node"][0] for op in catalogue], public)
    report.compare_sets(NODE_CLIENT, "OLDER_NAMES", [n for op in catalogue for n in op["node"][1:]], older)
    for operation in catalogue:
        first = operation["node"][0]
        for name in operation["node"][1:]:
            report.compare(NODE_CLIENT, f"OLDER_NAMES.{name}", first, older.get(name))
        found = node_call(methods, first)
        if found is None:
            report.disagree(NODE_CLIENT, f"{first}: export it calls", operation["export"], "none found")
            continue
        reported, export, arguments, submitted, length_unknown = found
        if not first.endswith("Follow"):
            report.compare(NODE_CLIENT, f"{first}: operation name it reports", first, reported)
        report.compare(NODE_CLIENT, f"{first}: export it calls", operation["export"], export)
        report.compare(NODE_CLIENT, f"{first}: arguments it passes {export}", operation["shape"], arguments)
        report.compare(NODE_CLIENT, f"{first}: arguments it submits", submit_words(operation), submitted)
        report.compare(NODE_CLIENT, f"{first}: reads the reply's length from the buffer (export returns void)",
                       operation["returns"] == "void", length_unknown)


def check_node_types(tree, catalogue, report):
    body = search(r"export class Client \{(.*?)^\}", tree.text(NODE_TYPES), NODE_TYPES, "class Client",
                  re.S | re.M).group(1)
    declared = set(re.findall(r"^\s+(\w+)\(", body, re.M)) - {"constructor", "close"}
    report.compare_sets(NODE_TYPES, "Client methods", [n for op in catalogue for n in op["node"]], declared)


def check_node_causes(tree, catalogue, report):
    table = search(r"const CAUSES = Object\.freeze\(\{(.*?)\}\)", tree.text(NODE_CLIENT), NODE_CLIENT,
                   "CAUSES").group(1)
    causes = {"KESTROW_" + name: int(value) for name, value in re.findall(r"(\w+):\s*(\d+)", table)}
    report.compare(NODE_CLIENT, "CAUSES (enum kestrow_failure)", enum_members(tree, "kestrow_failure"), causes)


# ---- the tests' own table ----------------------------------------------------------------------

def test_operations(tree):
    """export -> (the code it submits, the RequestType of its expected body) in AllOperations()."""
    text = tree.text(TEST_OPERATIONS)
    body = search(r"return \{(.*)\};\s*\}\s*\}\s*//", text, TEST_OPERATIONS, "AllOperations()'s list").group(1)
    starts = list(re.finditer(r'(?:passwordOnly\(|\{)"(\w+)",', body))
    found = {}
    for index, start in enumerate(starts):
        chunk = body[start.start():starts[index + 1].start() if index + 1 < len(starts) else len(body)]
        code = re.search(r"KESTROW_OP_\w+", chunk)
        if chunk.startswith("passwordOnly("):
            request_type = split_arguments(call_arguments(chunk, len("passwordOnly")))[2].strip('"')
        else:
            typed = re.search(r'"RequestType":"(\w+)"', chunk)
            request_type = typed.group(1) if typed else None
        found.setdefault(start.group(1), []).append((code.group(0) if code else None, request_type))
    return found


def check_test_operations(tree, catalogue, report):
    found = test_operations(tree)
    report.compare_sets(TEST_OPERATIONS, "operations of AllOperations()", [op["export"] for op in catalogue], found)
    for operation in exports_of(catalogue):
        for code, request_type in found.get(operation["export"], []):
            report.compare(TEST_OPERATIONS, f"{operation['export']}: code it submits", operation["operation"], code)
            report.compare(TEST_OPERATIONS, f"{operation['export']}: RequestType it expects", operation["requestType"],
                           request_type)


# ---- the shape of the header's comments ----------------------------------------------------------

# The fields of an export's comment, after what it does, in the order they are written.
COMMENT_FIELDS = ("Returns", "NULL", "Writes", "Threads")


def header_export_comments(tree):
    """export -> the comment just above its declaration (None when there is none), for every
    function, class and variable the header marks KESTROW_API."""
    text = tree.text(HEADER)
    declaration = re.compile(r"^(?:extern\s+)?(?:class\s+)?KESTROW_API\b[^;{(]*?\b(\w+)\s*[;({]", re.M)
    comments = {}
    for match in declaration.finditer(text):
        before = text[:match.start()].rstrip()
        comment = None
        if before.endswith("*/"):
            start = before.rfind("/*")
            comment = before[start:]
        comments[match.group(1)] = comment
    return comments


def comment_fields(comment):
    """The field labels of a comment, in order: a line ` *   Label  text`."""
    return re.findall(r"^\s*\*\s+(" + "|".join(COMMENT_FIELDS) + r")  +\S", comment, re.M)


def check_header_comments(tree, catalogue, report):
    """Each export's comment says what it does first, then its fields in the one order; every
    export that is not an operation (the operations share the conventions' fields) says which
    threads may call it."""
    operations = {op["export"] for op in catalogue}
    for export, comment in header_export_comments(tree).items():
        where = f"{export}: its comment"
        if comment is None:
            report.disagree(HEADER, where, "just above its declaration", "none")
            continue
        fields = comment_fields(comment)
        body = re.sub(r"^/\*\s*", "", comment)
        if re.match(r"(?:\*\s+)?(" + "|".join(COMMENT_FIELDS) + r")  ", body):
            report.disagree(HEADER, f"{where}: what it does", "first, before the fields", "absent")
        ordered = [field for field in COMMENT_FIELDS if field in fields]
        if fields != ordered:
            report.disagree(HEADER, f"{where}: fields", ordered, fields)
        if export not in operations and export not in header_cpp_data(tree) and "Threads" not in fields:
            report.disagree(HEADER, f"{where}: Threads", "present", "absent")


# ---- the table of texts the library writes -------------------------------------------------------

def header_text_macros(tree):
    """KESTROW_TEXT_* -> its text, the C string literals joined and unescaped."""
    macros = {}
    for name, value in re.findall(r"#define (KESTROW_TEXT_\w+)((?:[^\n]*\\\n)*[^\n]*)", tree.text(HEADER)):
        pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', value.replace("\\\n", " "))
        macros[name] = re.sub(r"\\(.)", r"\1", "".join(pieces))
    return macros


def header_failure_rows(tree):
    """(text, bytes, when) of each row of the header's table of texts the library writes."""
    text = tree.text(HEADER)
    block = search(r"\* Texts the library writes into the response buffer[^\n]*\n(.*?)\n \*\s*\n \* In every failure",
                   text, HEADER, "the table of texts the library writes").group(1)
    lines = [line[3:] if line.startswith(" * ") else line[2:] for line in block.split("\n")]
    rule = next((i for i, line in enumerate(lines) if re.match(r"\s*-+\s+-+\s+-+", line)), None)
    if rule is None:
        raise CheckError(f"{HEADER}: the table of texts has no rule of dashes under its heading")
    spans = [m.span() for m in re.finditer(r"-+", lines[rule])]
    rows = []
    for line in lines[rule + 1:]:
        cells = [line[start:(spans[i + 1][0] if i + 1 < len(spans) else len(line))].strip()
                 for i, (start, _) in enumerate(spans)]
        if cells[1] or not rows:
            rows.append([cells[0], cells[1], cells[2]])
        else:
            rows[-1] = [(rows[-1][i] + " " + cells[i]).strip() for i in range(3)]
    macros = header_text_macros(tree)
    return [(resolve_macros(first, macros), size, when) for first, size, when in rows]


def resolve_macros(cell, macros):
    return re.sub(r"\bKESTROW_TEXT_\w+\b", lambda m: json.dumps(macros.get(m.group(0), m.group(0))), cell)


def readme_failure_rows(tree):
    text = tree.text(README)
    block = search(r"## What the library writes\s*\n(.*?)\n\n", text, README, "the table under What the library writes")
    rows = []
    for line in block.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0] != "text" and not set(cells[0]) <= set("-: "):
            rows.append(tuple(cells))
    return rows


def literal_texts(cell, quote):
    if quote == '"':
        return [json.loads('"' + t + '"') for t in re.findall(r'"((?:[^"\\]|\\.)*)"', cell)]
    return re.findall(r"`([^`]*)`", cell)


def prose(cell):
    return " ".join(re.sub(r"[\"`]", "", cell).lower().replace(",", " ").split())


def byte_count(cell):
    return cell.replace("≤", "<=").replace(" ", "")


def failure_names(cell):
    return set(re.findall(r"\bKESTROW_(?!TEXT_)[A-Z_]+\b", cell))


def check_failure_tables(tree, catalogue, report):
    header, readme = header_failure_rows(tree), readme_failure_rows(tree)
    failures = set(enum_members(tree, "kestrow_failure"))
    for number, (text, size, when) in enumerate(header, 1):
        texts = literal_texts(text, '"')
        if len(texts) == 1 and size.isdigit():
            report.compare(HEADER, f"texts table row {number} ({texts[0][:30]}): bytes", len(texts[0].encode()),
                           int(size))
        for name in sorted(failure_names(when) - failures):
            report.disagree(HEADER, f"texts table row {number}: {name}", "a member of enum kestrow_failure", "not one")
    report.compare(README, "rows of the table under What the library writes", len(header), len(readme))
    for number, (ours, theirs) in enumerate(zip(header, readme), 1):
        (text, size, when), (readme_text, readme_size, readme_when) = ours, theirs
        texts = literal_texts(text, '"')
        where = f"texts table row {number}"
        if texts:
            report.compare(README, f"{where}: texts", texts, literal_texts(readme_text, "`"))
        else:
            report.compare(README, f"{where}: what it writes", prose(text), prose(readme_text))
        report.compare(README, f"{where}: bytes", byte_count(size), byte_count(readme_size))
        for name in sorted(failure_names(readme_when) - failures):
            report.disagree(README, f"{where}: {name}", "a member of enum kestrow_failure", "not one")
        label = (texts or [text])[0][:30]
        for name in sorted(failure_names(readme_when) - failure_names(when)):
            report.disagree(HEADER, f"{where} ({label}): when, as README.md's row names it", name, "not named")
        for name in sorted(failure_names(when) - failure_names(readme_when)):
            report.disagree(README, f"{where} ({label}): when, as {HEADER}'s row names it", name, "not named")


# ---- versions ---------------------------------------------------------------------------------

def header_version(tree):
    parts = [int(search(rf"#define KESTROW_VERSION_{part} (\d+)", tree.text(HEADER), HEADER,
                        f"KESTROW_VERSION_{part}").group(1)) for part in ("MAJOR", "MINOR", "PATCH")]
    return tuple(parts)


def check_versions(tree, catalogue, report):
    version = header_version(tree)
    text = ".".join(str(part) for part in version)
    python = search(r'^__version__ = "([^"]+)"', tree.text(PY_CLIENT), PY_CLIENT, "__version__", re.M).group(1)
    report.compare(PY_CLIENT, "__version__ (KESTROW_VERSION_* of the header)", text, python)
    node = json.loads(tree.text(NODE_PACKAGE)).get("version")
    report.compare(NODE_PACKAGE, "version (KESTROW_VERSION_* of the header)", text, node)
    for path in (PY_CLIENT, PY_ASYNC, PY_LIBRARY, NODE_CLIENT, NODE_ENGINE, NODE_LIBRARY):
        for named in re.findall(r"\b(\d+\.\d+(?:\.\d+)?) or later", tree.text(path)):
            if tuple(int(part) for part in named.split(".")) > version[:len(named.split("."))]:
                report.disagree(path, f"the version named in \"{named} or later\"", f"{text} at most (the header's)",
                                named)


# ---- running every check ------------------------------------------------------------------------

CHECKS = (
    check_catalogue_itself, check_header, check_export_sources, check_export_lists, check_request_types,
    check_operation_table, check_mock, check_tool, check_python_signatures, check_python_client, check_python_async,
    check_node_signatures, check_node_engine, check_node_client, check_node_types, check_node_causes,
    check_test_operations, check_header_comments, check_failure_tables, check_versions,
)


def run_checks(root):
    tree, report = Tree(root), Report()
    try:
        catalogue = load_catalogue(tree)
    except CheckError as error:
        report.disagree(CATALOGUE, "readable", "the catalogue", str(error))
        return report
    for check in CHECKS:
        try:
            check(tree, catalogue, report)
        except CheckError as error:
            report.disagree(check.__name__, "readable as the check reads it", "yes", str(error))
        except (KeyError, IndexError, ValueError, AttributeError, TypeError) as error:
            report.disagree(check.__name__, "readable as the check reads it", "yes",
                            f"{type(error).__name__}: {error}")
    return report


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=DEFAULT_ROOT, help="the source tree (default: %(default)s)")
    arguments = parser.parse_args(argv)
    report = run_checks(arguments.root)
    if report.findings:
        report.print(sys.stdout)
        print(f"{len(report.findings)} disagreement(s) with {CATALOGUE}")
        return 1
    print(f"every copy agrees with {CATALOGUE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
