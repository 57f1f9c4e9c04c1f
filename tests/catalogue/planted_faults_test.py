"""check_catalogue.py finds each fault planted in a copy of the tree, and names it.

Each case copies the files the check reads into a scratch folder, changes one thing in one of
them, and runs the check there: it must report something it did not report for the copy as it
was, naming the file and the thing changed. The tree itself is never touched.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_catalogue as check  # noqa: E402

# name: (file, pattern, replacement, words a new finding must hold, [the file it must name when
# that is not the file changed])
FAULTS = {
    "a code of the Node package's OPERATIONS": (
        check.NODE_ENGINE, r"(KickPlayerRequest:\s*)\d+", r"\g<1>18", ["OPERATIONS.KickPlayerRequest", "19"]),
    "a code of the Python package's operation codes": (
        check.PY_ASYNC, r"= range\(11, 21\)", "= range(12, 22)", ["_KICK", "19"]),
    "a name dropped from the linker map": (
        check.LINKER_MAP, r"\bKickPlayerRequest;\s*", "", ["KickPlayerRequest: exported"]),
    "a name dropped from the Windows module definition": (
        check.WINDOWS_DEF, r"^\s+BlacklistRequest\s*\n", "", ["BlacklistRequest: exported"]),
    "a name dropped from the list of exports": (
        check.EXPORTS_LIST, r"^GameSyncRequest\n", "", ["GameSyncRequest: exported"]),
    "an effect flipped in the operation table": (
        check.OPERATION_TABLE, r"(\{\.code = KESTROW_OP_KICK_PLAYER,[^}\n]*?)kChanges", r"\1kReads",
        ["KESTROW_OP_KICK_PLAYER", "effect", "kChanges"]),
    "a flag flipped in the operation table": (
        check.OPERATION_TABLE, r"(\{\.code = KESTROW_OP_ANNOUNCE, \.needs = )kText \| ", r"\1",
        ["KESTROW_OP_ANNOUNCE", "needs text"]),
    "a RequestType constant of the operation table": (
        check.OPERATION_TABLE, r"PasswordOnly<&rt::kGameSync>", "PasswordOnly<&rt::kPlayerSync>",
        ["KESTROW_OP_GAME_SYNC", "RequestType"]),
    "a tool command renamed": (
        check.TOOL_COMMANDS, r'\{\.name = "kick",', '{.name = "boot",', ["commands", "kick"]),
    "a tool command submitting another operation": (
        check.TOOL_COMMANDS, r"WithList\(KESTROW_OP_UNBLACKLIST\)", "WithList(KESTROW_OP_BLACKLIST)",
        ["command 'unban'", "KESTROW_OP_UNBLACKLIST"]),
    "a tool command's lambda submitting another operation": (
        check.TOOL_COMMANDS, r"(Submit\(c, )KESTROW_OP_ANNOUNCE", r"\1KESTROW_OP_SERVER_CHAT",
        ["command 'announce'", "KESTROW_OP_ANNOUNCE"]),
    "a tool command's kind": (
        check.TOOL_COMMANDS, r'(\{\.name = "log delete",[^}]*?)\.kind = kWrite', r"\1.kind = kRead",
        ["command 'log delete'", "kind"]),
    "a tool command's password": (
        check.TOOL_COMMANDS, r'(\{\.name = "players",[^}]*?)\.needsPassword = true', r"\1.needsPassword = false",
        ["command 'players'", "needs a password"]),
    "a tool command taking no arguments": (
        check.TOOL_COMMANDS, r'(\{\.name = "log get",[^}]*?)\.maxArguments = 1', r"\1.maxArguments = 0",
        ["command 'log get'", "takes arguments"]),
    "a tool command's field written by position": (
        check.TOOL_COMMANDS, r'(\{\.name = "state",[^}]*?)\.kind = kWrite', r"\1kWrite",
        ["command 'state'", "by position", "kWrite"]),
    "a tool command's field left out": (
        check.TOOL_COMMANDS, r'(\{\.name = "mods",[^}]*?)\.needsPassword = true, ', r"\1",
        ["command 'mods'", ".needsPassword"]),
    "an operation's code in the header": (
        check.HEADER, r"KESTROW_OP_MOD_LIST = 9", "KESTROW_OP_MOD_LIST = 90", ["KESTROW_OP_MOD_LIST", "9"]),
    "an operation left out of the header's list of reads": (
        check.HEADER, r"MOD_LIST, GET_CONFIG", "GET_CONFIG", ["only read", "KESTROW_OP_MOD_LIST"]),
    "a prototype's parameters in the header": (
        check.HEADER, r"(int KickPlayerRequest\(kestrow_client\* client, char\* response,\s*)const char\* const\* "
        r"playerIds, int count", r"\1const char* playerIds", ["KickPlayerRequest: parameters", "text,password"]),
    "an export running another operation": (
        check.EXPORT_SOURCES[0], r"(PasswordOnly\(client, )KESTROW_OP_MOD_LIST", r"\1KESTROW_OP_GET_CONFIG",
        ["ModListRequest: operation code", "KESTROW_OP_GET_CONFIG"]),
    "a RequestType constant's text": (
        check.REQUEST_TYPES, r'"LoadNextGame"', '"LoadNextMap"', ["LoadNextGame"]),
    "a request type the mock does not answer": (
        check.MOCK, r'\s*\{"KickPlayer", \{&MockEndpoint::Kick, true\}\},', "",
        ["request types answered", "KickPlayer"]),
    "a Python signature's argument order": (
        check.PY_LIBRARY, r'"ServerChat": \(None, \[_client_p, _text, _buffer, _text\]\)',
        '"ServerChat": (None, [_client_p, _buffer, _text, _text])', ["ServerChat: argument types"]),
    "a Python method calling another export": (
        check.PY_CLIENT, r'self\._simple\("game", "GameSyncRequest"', 'self._simple("game", "PlayerSyncRequest"',
        ["game: export it calls", "GameSyncRequest"]),
    "a Python older name pointing elsewhere": (
        check.PY_CLIENT, r"^    unblacklist = unban$", "    unblacklist = ban", ["unblacklist", "unban"]),
    "a Python async method submitting without its text": (
        check.PY_ASYNC, r'(self\._call\("announce", _ANNOUNCE), text=_bytes\(text, "text"\)', r"\1",
        ["announce: arguments it submits"]),
    "a newer version named in the Python package": (
        check.PY_ASYNC, r"(class _Engine)", r'# (2.0 or later)\n\1', ["2.0 or later"]),
    "a Node signature's parameters": (
        check.NODE_LIBRARY, r"(LiveLogRequest\(void \*client, )int startIndex, uint8_t \*response",
        r"\1uint8_t *response, int startIndex", ["LiveLogRequest: parameters", "number,response,password"]),
    "a Node method calling another export": (
        check.NODE_CLIENT, r"this\.#list\('kick', 'KickPlayerRequest'", "this.#list('kick', 'BlacklistRequest'",
        ["kick: export it calls", "KickPlayerRequest"]),
    "a Node failure code": (
        check.NODE_CLIENT, r"CANCELLED: 13", "CANCELLED: 14", ["CAUSES"]),
    "a Node method missing from the type declarations": (
        check.NODE_TYPES, r"^  logDelete\(name: Text, options\?: CallOptions\): Promise<Reply>;\n", "",
        ["Client methods", "logDelete"]),
    "a code of the tests' table of operations": (
        check.TEST_OPERATIONS, r'("ModListRequest", ModListRequest, "GetModList", )KESTROW_OP_MOD_LIST',
        r"\1KESTROW_OP_GET_CONFIG", ["ModListRequest: code it submits"]),
    "two fields of an export's comment in the wrong order": (
        check.HEADER,
        r"NULL     0 \(above\)\.\n \*   Threads  As LastFailure says\. \*/\n(KESTROW_API int LastHttpStatus)",
        r"Threads  As LastFailure says.\n *   NULL     0 (above). */\n\1",
        ["LastHttpStatus: its comment: fields", "[Returns, NULL, Threads]"]),
    "an export's comment without its Threads field": (
        check.HEADER, r" \*   Threads  Any thread, at any time\. \*/\n(KESTROW_API kestrow_pool\* MakePool)",
        r" */\n\1",
        ["MakePool: its comment: Threads"]),
    "an export without a comment": (
        check.HEADER, r"/\* The number of calls submitted to this pool[^/]*\*/\n(KESTROW_API int PoolCallsPending)",
        r"\1",
        ["PoolCallsPending: its comment", "none"]),
    "a failure cause left out of the header's table of texts": (
        check.HEADER, r"\s*\(KESTROW_CANCELLED\)", "", ["KESTROW_CANCELLED", "Connection Timed Out"]),
    "a byte count of the header's table of texts": (
        check.HEADER, r'("Response too large"\s+)18', r"\g<1>19", ["Response too large", "bytes"]),
    "a failure cause left out of the README's table of texts": (
        check.README, r", or a pool's call was cancelled \(`KESTROW_CANCELLED`\)", "",
        ["texts table row 2", "Connection Timed Out", "KESTROW_CANCELLED"]),
    "a README byte count that differs from the header's": (
        check.README, r"(`Json parse failed, invalid logfile name` \| )39", r"\g<1>40", ["texts table row 4", "bytes"]),
    "a README text that differs from the header's": (
        check.README, r"`Invalid UTF-8 in request text`", "`Invalid UTF-8 in the request`",
        ["texts table row 6", "Invalid UTF-8 in request text"]),
    "a code in the catalogue": (
        check.CATALOGUE, r'("operation": "KESTROW_OP_KICK_PLAYER", "code": )19', r"\g<1>18",
        ["enum kestrow_operation: KESTROW_OP_KICK_PLAYER", "expected 18, found 19"], check.HEADER),
}


def copy_tree(destination):
    for path in check.COPIES:
        source = os.path.join(check.DEFAULT_ROOT, path)
        os.makedirs(os.path.dirname(os.path.join(destination, path)), exist_ok=True)
        if os.path.exists(source):
            shutil.copyfile(source, os.path.join(destination, path))


def plant(root, path, pattern, replacement):
    target = os.path.join(root, path)
    with open(target, encoding="utf-8") as file:
        text = file.read()
    changed, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
    if count != 1:
        raise AssertionError(f"the fault cannot be planted: {pattern!r} is not in {path}")
    with open(target, "w", encoding="utf-8") as file:
        file.write(changed)


def findings(root):
    return {shown(finding) for finding in check.run_checks(root).findings}


def shown(finding):
    path, what, expected, found = finding
    return f"{path}: {what}: expected {check.shown(expected)}, found {check.shown(found)}"


class PlantedFaults(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kestrow-catalogue-")
        self.addCleanup(shutil.rmtree, self.root)
        copy_tree(self.root)
        self.before = findings(self.root)

    def test_each_planted_fault_is_found_and_named(self):
        for name, (path, pattern, replacement, words, *reported_in) in FAULTS.items():
            with self.subTest(name):
                copy_tree(self.root)
                plant(self.root, path, pattern, replacement)
                new = sorted(findings(self.root) - self.before)
                self.assertTrue(new, f"{name}: nothing new reported")
                named = (reported_in or [path])[0]
                naming = [line for line in new if line.startswith(named + ":") and all(w in line for w in words)]
                self.assertTrue(naming, f"{name}: no finding names {named} and {words}; found:\n  " + "\n  ".join(new))

    def test_a_missing_copy_is_reported_not_skipped(self):
        os.remove(os.path.join(self.root, check.NODE_ENGINE))
        new = sorted(findings(self.root) - self.before)
        self.assertTrue(any(check.NODE_ENGINE in line and "cannot be read" in line for line in new), new)

    def test_every_fault_is_reported_at_once(self):
        for path, pattern, replacement, *_ in (FAULTS["a code of the Node package's OPERATIONS"],
                                              FAULTS["a name dropped from the linker map"],
                                              FAULTS["a tool command renamed"]):
            plant(self.root, path, pattern, replacement)
        paths = {line.split(":")[0] for line in findings(self.root) - self.before}
        self.assertTrue({check.NODE_ENGINE, check.LINKER_MAP, check.TOOL_COMMANDS} <= paths, paths)


if __name__ == "__main__":
    unittest.main()
