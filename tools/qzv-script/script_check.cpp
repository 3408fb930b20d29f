/*
 * Walks a script and the scripts it includes, and gathers messages on what breaks the rules.
 * CheckScript drives a Checker: Visit reads and decodes a file, CheckOne judges one record through
 * CheckRecord and follows an include back into Visit. The recursion shares a map of nodes, which
 * keeps a file from being read twice and exposes cycles, and a chain of the files now being
 * visited. CheckRecord and IncludedName look only at a record's own bytes, so they work without a
 * Checker.
 */
#include "script_check.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace qzv::script {

namespace fs = std::filesystem;

std::string FormatCheckMessage(const CheckMessage& message)
{
    return message.file + ": offset " + std::to_string(message.offset) + ": " + message.what;
}

bool IsSafeScriptName(const std::string& name)
{
    // ".." is refused anywhere in the name, so "a..b" fails as well as "..\a".
    if (name.empty() || name.size() > SCRIPT_MAX_NAME_CHARS || name.find("..") != std::string::npos) {
        return false;
    }
    // Relative, component by component: none empty, none "." alone, no
    // drive, no control character.
    size_t start = 0;
    for (;;) {
        size_t end = name.find_first_of("\\/", start);
        std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty component comes from a leading, doubled or trailing separator. For "sub/" the
        // second round starts at 4, the end of the name, where substr still works and yields an
        // empty string.
        if (component.empty() || component == ".") {
            return false;
        }
        // Unsigned, because as negative values the bytes from 0x80 up would fall below 0x20 and be
        // refused as control characters.
        for (unsigned char ch : component) {
            if (ch == ':' || ch < 0x20) {
                return false;
            }
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// *pName is already set when the last two tests fail, so it counts only on true; *pWhy is written
// only on false.
bool IncludedName(const Bytes& params, std::string* pName, std::string* pWhy)
{
    size_t length = 0;
    // The name ends at the first NUL. Bytes behind it are ignored here but still count in
    // params.size() when the room is worked out.
    while (length < params.size() && params[length] != 0) {
        length++;
    }
    if (length == params.size()) {
        *pWhy = "include name has no NUL within its " + std::to_string(params.size()) +
                " parameter bytes";
        return false;
    }
    // The driver widens the name behind the parameters, at an even offset.
    size_t room = (SCRIPT_MAX_PARAMS - ((params.size() + 1) & ~size_t(1))) / 2;
    // The room is in two-byte characters, terminator included. "abcd" with its NUL is 5 parameter
    // bytes, rounded up to 6, which leaves (SCRIPT_MAX_PARAMS - 6) / 2 characters for the 5
    // needed.
    if (length + 1 > room) {
        *pWhy = "include name of " + std::to_string(length) + " characters does not fit behind " +
                std::to_string(params.size()) + " parameter bytes when widened";
        return false;
    }
    *pName = std::string(params.begin(), params.begin() + long(length));
    if (length > SCRIPT_MAX_NAME_CHARS) {
        *pWhy = "include name of " + std::to_string(length) + " characters, at most " +
                std::to_string(SCRIPT_MAX_NAME_CHARS) + " fit the path";
        return false;
    }
    if (!IsSafeScriptName(*pName)) {
        *pWhy = "include name '" + *pName + "' is not a file inside the Windows folder";
        return false;
    }
    return true;
}

std::vector<std::string> CheckRecord(const Record& record)
{
    const Bytes& p = record.params;
    std::string why;
    std::string name;
    switch (record.type) {
    case ACTION_SEND_PACKET:
        if (p.empty()) return {"send action without a packet"};
        // A command is 01, two opcode bytes, a length byte, then that many parameters: 01 03 0c 00
        // passes with 4 - 4 = 0. The size test comes first so that p[3] is read only when it
        // exists.
        if (p[0] == 1 && (p.size() < 4 || p[3] != p.size() - 4)) {
            return {"command packet of " + std::to_string(p.size()) +
                    " bytes disagrees with its parameter length byte"};
        }
        return {};
    case ACTION_SERIAL_PORT:
        if (p.size() < 8) return {"serial action with " + std::to_string(p.size()) + " parameter bytes, needs 8"};
        return {};
    case ACTION_PAUSE:
        if (p.size() < 4) return {"pause action with " + std::to_string(p.size()) + " parameter bytes, needs 4"};
        if (LittleEndian32(p.data()) == SCRIPT_PAUSE_FOREVER) return {"pause without end (0xFFFFFFFF) is refused"};
        return {};
    case ACTION_NESTED_SCRIPT:
        if (!IncludedName(p, &name, &why)) return {why};
        return {};
    // Types without a rule here pass, whatever their parameters.
    default:
        return {};
    }
}

namespace {

// Depth-first over the include graph; each file is read and checked once.
class Checker {
public:
    explicit Checker(std::string dir) : m_dir(std::move(dir)) {}

    void Run(const std::string& path)
    {
        // Depth is judged once, after the whole walk, and reported against the top file at the
        // include that starts the longest chain.
        const Node& top = Visit(path, fs::path(path).filename().string());
        if (top.height > SCRIPT_MAX_DEPTH) {
            std::string chain;
            for (const std::string& name : top.deepest) {
                chain += (chain.empty() ? "" : " -> ") + name;
            }
            Report(path, top.deepestOffset,
                   "nesting of " + std::to_string(top.height) + " levels, at most " +
                       std::to_string(SCRIPT_MAX_DEPTH) + ": " + chain);
        }
    }

    // Moves the list out, so call it once, after Run.
    std::vector<CheckMessage> TakeMessages() { return std::move(m_messages); }
    CheckTotals Totals() const { return m_totals; }

private:
    struct Node {
        bool done = false;
        // Levels from this file down: 1 without includes, otherwise one more than the highest
        // child.
        int height = 1;
        std::vector<std::string> deepest;  // display names, this file first
        size_t deepestOffset = 0;          // of the include that starts it
    };

    static std::string Key(const std::string& path)
    {
        // Different spellings of one file must give one key, or it would be read twice and a cycle
        // could go unseen. When resolving fails, the path as given serves as key.
        std::error_code error;
        fs::path canonical = fs::weakly_canonical(path, error);
        return error ? path : canonical.string();
    }

    void Report(const std::string& file, size_t offset, std::string what)
    {
        m_messages.push_back(CheckMessage{file, offset, std::move(what)});
    }

    const Node& Visit(const std::string& path, const std::string& display)
    {
        std::string key = Key(path);
        // The node enters the map with done false before its records are walked; that is how
        // CheckOne recognises a file still being visited. Every return must therefore set done.
        Node& node = m_nodes[key];
        node.deepest = {display};
        Bytes bytes;
        std::string error;
        if (!ReadFileBytes(path, &bytes, &error)) {
            Report(path, 0, "cannot be read: " + error);
            node.done = true;
            return node;
        }
        DecodeError fault;
        std::optional<Image> image = Decode(bytes, &fault);
        if (!image) {
            Report(path, fault.offset, fault.what);
            node.done = true;
            return node;
        }
        // Only files that decode are counted; an unreadable or faulty one adds a message but
        // nothing to the totals.
        ++m_totals.files;
        m_totals.actions += image->records.size();
        m_chain.push_back(key);
        m_display.push_back(display);
        for (const Record& record : image->records) {
            CheckOne(path, record, node);
        }
        m_chain.pop_back();
        m_display.pop_back();
        node.done = true;
        return node;
    }

    void CheckOne(const std::string& path, const Record& record, Node& node)
    {
        for (std::string& what : CheckRecord(record)) {
            Report(path, record.offset, std::move(what));
        }
        std::string name;
        std::string why;
        // CheckRecord has already reported a bad include name, so this second call only fetches
        // the name and its reason is dropped.
        if (record.type != ACTION_NESTED_SCRIPT || !IncludedName(record.params, &name, &why)) {
            return;
        }
        std::string relative = name;
        std::replace(relative.begin(), relative.end(), '\\', '/');  // the device's separator
        // Names are resolved against m_dir at every level, not against the folder of the including
        // file.
        std::string nestedPath = (fs::path(m_dir) / relative).string();
        if (!fs::is_regular_file(nestedPath)) {
            Report(path, record.offset, "nested script '" + name + "' not found in " + m_dir);
            return;
        }
        std::string key = Key(nestedPath);
        auto found = m_nodes.find(key);
        // Known but not done means the file is an ancestor of this record, or the file itself. If
        // a includes b and b includes a, the chain is a, b and the message reads "a -> b -> a".
        // Returning here is what ends the recursion.
        if (found != m_nodes.end() && !found->second.done) {
            std::string cycle;
            for (size_t i = 0; i < m_chain.size(); i++) {
                if (!cycle.empty() || m_chain[i] == key) {
                    cycle += m_display[i] + " -> ";
                }
            }
            Report(path, record.offset, "include '" + name + "' forms a cycle: " + cycle + name);
            return;
        }
        // A finished file lends its stored height without a new visit, so its own messages appear
        // once however often it is included.
        const Node& child = found != m_nodes.end() ? found->second : Visit(nestedPath, name);
        // Strictly greater, so the first of several equally deep includes stays the one reported.
        // The front entry is this file's own name, kept while the rest of the chain is replaced.
        if (child.height + 1 > node.height) {
            node.height = child.height + 1;
            node.deepest = {node.deepest.front()};
            node.deepest.insert(node.deepest.end(), child.deepest.begin(), child.deepest.end());
            node.deepestOffset = record.offset;
        }
    }

    std::string m_dir;
    std::map<std::string, Node> m_nodes;  // std::map: references stay valid on insertion
    std::vector<std::string> m_chain;     // keys of the files being visited
    std::vector<std::string> m_display;
    std::vector<CheckMessage> m_messages;
    CheckTotals m_totals;
};

}  // namespace

std::vector<CheckMessage> CheckScript(const std::string& path, const std::string& dir,
                                      CheckTotals* pTotals)
{
    Checker checker(dir);
    checker.Run(path);
    if (pTotals != nullptr) {
        *pTotals = checker.Totals();
    }
    return checker.TakeMessages();
}

bool LooksLikeScriptText(const Bytes& bytes)
{
    // The magic decides first: a file that starts with it is not text, even if all its bytes are
    // printable.
    if (bytes.size() >= 4 && LittleEndian32(bytes.data()) == SCRIPT_MAGIC) {
        return false;
    }
    for (uint8_t ch : bytes) {
        // Bytes from 0x80 up are let through, so non-ASCII comments do not disqualify a text.
        if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0x7F) {
            return false;
        }
    }
    return !bytes.empty();
}

}  // namespace qzv::script
