// The in-memory hive. Names are folded once when a node or value is looked
// up; nodes keep the spelling they were created with for enumeration.
#include "registry_hive.h"

#include <cstring>

#include "platform_internal.h"

namespace ce::detail {

namespace {

// Folds to upper case, one unit to one unit, so a name's length does not change: 0xE9 becomes
// 0xC9. Characters beyond Latin-1 stay as they are and match only themselves.
char16_t FoldChar(char16_t c)
{
    if (c >= u'a' && c <= u'z') {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {  // Latin-1 lower case, less the division sign
        return static_cast<char16_t>(c - 0x20);
    }
    return c;
}

}  // namespace

// Makes the keys under which CreateLocked and ApplyLocked store subkeys and values. Folding a
// folded name changes nothing.
std::u16string FoldName(const std::u16string& name)
{
    std::u16string folded(name);
    for (char16_t& c : folded) {
        c = FoldChar(c);
    }
    return folded;
}

// Folds both sides while comparing, so a name can be looked up without first making a folded copy.
// When one name is the start of the other, the shorter comes first: "COM" before "com1".
bool FoldedNameLess::operator()(std::u16string_view a, std::u16string_view b) const
{
    const size_t cch = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < cch; ++i) {
        const char16_t ca = FoldChar(a[i]);
        const char16_t cb = FoldChar(b[i]);
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

std::string NarrowName(std::u16string_view name)
{
    std::string out;
    for (char16_t c : name) {
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// "A\B\" gives A and B: after the last separator start equals the size and the loop ends. An empty
// path gives no components and means the key itself. On false the list still holds the components
// found before the empty one.
bool SplitKeyPath(const std::u16string& path, std::vector<std::u16string>* pComponents)
{
    pComponents->clear();
    if (path.empty()) {
        return true;
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) {
            end = path.size();
        }
        if (end == start) {
            return false;  // leading or doubled separator
        }
        pComponents->push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Accepts the same paths as SplitKeyPath without building a list. Check a path with it before
// handing the path as a view to FindKey, which does not look for empty components itself.
bool IsKeyPath(std::u16string_view path)
{
    // No empty component: no leading or doubled separator (one trailing is
    // accepted).
    return path.empty() ||
           (path.front() != u'\\' && path.find(u"\\\\") == std::u16string_view::npos);
}

// Reads little-endian units up to the first NUL or the end of the data, so a missing terminator
// does no harm and a last odd byte is ignored: 41 00 42 00 gives "AB".
std::u16string ValueText(const std::vector<BYTE>& data)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

std::optional<DWORD> ValueDword(const RegValueData& value)
{
    const std::vector<BYTE>& d = value.data;
    if (value.dwType != REG_DWORD || d.size() != sizeof(DWORD)) {
        return std::nullopt;
    }
    // The top byte is widened to DWORD before the shift, since a byte of 0x80 or more shifted by
    // 24 would not fit in an int. 10 27 00 00 gives 0x2710, or 10000.
    return static_cast<DWORD>(d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<DWORD>(d[3]) << 24));
}

// Refuses the same characters as EncodeLineText in the export: controls, 0x7F and surrogates
// without a partner. Keep the two in step, or the hive could hold names that the export cannot
// write. pWhich may be null; otherwise it receives the first offending unit.
bool HasUncarriableCharacter(const std::u16string& name, char16_t* pWhich)
{
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        const bool fHigh = c >= 0xD800 && c <= 0xDBFF;
        const bool fPaired = fHigh && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
        if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF && !fPaired)) {
            if (pWhich) {
                *pWhich = c;
            }
            return true;
        }
        // Steps over the low half of a valid pair, which would look like a lone surrogate on the
        // next pass.
        i += fPaired ? 1 : 0;
    }
    return false;
}

// Lengths count UTF-16 units, so a surrogate pair counts as two. An empty path, meaning a root,
// fits.
bool KeyPathFits(const std::vector<std::u16string>& path)
{
    if (path.size() > kMaxKeyDepth) {
        return false;
    }
    for (const std::u16string& component : path) {
        if (component.size() > kMaxKeyNameLength || HasUncarriableCharacter(component)) {
            return false;
        }
    }
    return true;
}

RegKeyNode::~RegKeyNode()
{
    // Children whose last owner this node is are emptied here one by one, so
    // each one's own destructor finds no subkeys left to recurse into.
    std::vector<RegKeyPtr> pending;
    for (auto& entry : subkeys) {
        pending.push_back(std::move(entry.second));
    }
    subkeys.clear();
    while (!pending.empty()) {
        RegKeyPtr node = std::move(pending.back());
        pending.pop_back();
        // A count of one means that this list holds the last reference, so the node is about to
        // die. A node that somebody else still holds, such as an open key handle, keeps its
        // subkeys.
        if (node.use_count() == 1) {
            for (auto& entry : node->subkeys) {
                pending.push_back(std::move(entry.second));
            }
            node->subkeys.clear();
        }
    }
}

// Flags the node and everything below it but detaches nothing, so the raw pointers in the list
// stay valid during the walk. Both callers hold the hive's mutex, which the lookups also hold when
// they read bDeleted.
void MarkDeleted(RegKeyNode& root)
{
    std::vector<RegKeyNode*> pending{&root};
    while (!pending.empty()) {
        RegKeyNode* node = pending.back();
        pending.pop_back();
        node->bDeleted = true;
        for (auto& entry : node->subkeys) {
            pending.push_back(entry.second.get());
        }
    }
}

// Built on first use, so code that runs during static initialisation in another file can already
// call it.
RegHive& Hive()
{
    static RegHive hive;
    return hive;
}

namespace {
const bool g_bRegistryResetRegistered = RegisterResetHook([] { Hive().Clear(); });
}  // namespace

// Returns the slot itself, not a copy, so call it with the mutex held: Clear replaces what the
// slots point to. A handle that is no root gets m_none, whose null pointer makes Apply refuse the
// change.
RegKeyPtr& RegHive::RootSlot(HKEY hRoot)
{
    if (hRoot == HKEY_LOCAL_MACHINE) {
        return m_localMachine;
    }
    if (hRoot == HKEY_CURRENT_USER) {
        return m_currentUser;
    }
    if (hRoot == HKEY_CLASSES_ROOT) {
        return m_classesRoot;
    }
    return m_none;
}

// The copy keeps the node alive after Clear, but flagged as deleted, so later lookups through it
// report KeyDeleted.
RegKeyPtr RegHive::Root(HKEY hRoot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return RootSlot(hRoot);
}

RegKeyPtr RegHive::FindLocked(RegKeyPtr node, const std::vector<std::u16string>& path)
{
    // Only the starting node needs the check. MarkDeleted flags whole subtrees and DeleteKey
    // detaches them from their parent, so what is reachable from a live node is live too.
    if (!node || node->bDeleted) {
        return nullptr;
    }
    for (const std::u16string& component : path) {
        auto it = node->subkeys.find(component);
        if (it == node->subkeys.end()) {
            return nullptr;
        }
        node = it->second;
    }
    return node;
}

RegKeyPtr RegHive::FindLocked(RegKeyPtr node, std::u16string_view path)
{
    if (!node || node->bDeleted) {
        return nullptr;
    }
    while (!path.empty()) {
        const size_t end = path.find(u'\\');
        // Without a separator end is npos and substr takes all that is left. For "A\" the rest
        // after A is empty and the loop ends with A's node.
        auto it = node->subkeys.find(path.substr(0, end));
        if (it == node->subkeys.end()) {
            return nullptr;
        }
        node = it->second;
        path = end == std::u16string_view::npos ? std::u16string_view() : path.substr(end + 1);
    }
    return node;
}

// Tells a dead starting key from a path that does not exist below a live one; a null base counts
// as deleted. It reads bDeleted, so the mutex must still be held from the search.
RegLookup RegHive::LookupResult(const RegKeyPtr& base, const RegKeyPtr& key)
{
    return key ? RegLookup::Found
               : (!base || base->bDeleted) ? RegLookup::KeyDeleted : RegLookup::Missing;
}

// Walks down the path and adds what is missing; an empty path returns the node itself. The node
// must not be null, which Apply checks before its first change.
RegKeyPtr RegHive::CreateLocked(RegKeyPtr node, const std::vector<std::u16string>& path)
{
    for (const std::u16string& component : path) {
        RegKeyPtr& child = node->subkeys[FoldName(component)];
        // An existing child keeps the spelling it was created with: creating "Drivers" and then
        // "DRIVERS" leaves one key named "Drivers".
        if (!child) {
            child = std::make_shared<RegKeyNode>();
            child->name = component;
        }
        node = child;
    }
    return node;
}

RegKeyPtr RegHive::FindKey(const RegKeyPtr& base, const std::vector<std::u16string>& path,
                           RegLookup* pResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RegKeyPtr key = FindLocked(base, path);
    // Decided under the same lock as the search, so a deletion on another thread cannot come
    // between the two and turn Missing into KeyDeleted.
    if (pResult) {
        *pResult = LookupResult(base, key);
    }
    return key;
}

RegKeyPtr RegHive::FindKey(const RegKeyPtr& base, std::u16string_view path, RegLookup* pResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RegKeyPtr key = FindLocked(base, path);
    if (pResult) {
        *pResult = LookupResult(base, key);
    }
    return key;
}

// The pointer leads into the key's map and holds only while the mutex is held, so QueryValue and
// ReadValue copy what they need before they return. pResult is written on each path and must not
// be null.
const RegValueData* RegHive::FindValueLocked(const RegKeyPtr& key, std::u16string_view name,
                                             RegLookup* pResult)
{
    if (!key || key->bDeleted) {
        *pResult = RegLookup::KeyDeleted;
        return nullptr;
    }
    auto it = key->values.find(name);
    if (it == key->values.end()) {
        *pResult = RegLookup::Missing;
        return nullptr;
    }
    *pResult = RegLookup::Found;
    return &it->second.value;
}

// pOut is written only for Found; otherwise it keeps its old content.
RegLookup RegHive::QueryValue(const RegKeyPtr& key, std::u16string_view name, RegValueData* pOut)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RegLookup result;
    if (const RegValueData* pValue = FindValueLocked(key, name, &result)) {
        *pOut = *pValue;
    }
    return result;
}

// Found does not mean that the data was copied. For a 10-byte value and a 4-byte buffer it sets
// *pcbValue to 10 and leaves pData alone; the caller has to compare the sizes, as RegQueryValueExW
// does to return ERROR_MORE_DATA.
RegLookup RegHive::ReadValue(const RegKeyPtr& key, std::u16string_view name, DWORD* pdwType,
                             DWORD* pcbValue, BYTE* pData, DWORD cbData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RegLookup result;
    const RegValueData* pValue = FindValueLocked(key, name, &result);
    if (pValue == nullptr) {
        return result;
    }
    const std::vector<BYTE>& data = pValue->data;
    *pdwType = pValue->dwType;
    *pcbValue = static_cast<DWORD>(data.size());
    // The test for empty data keeps memcpy from being called with the null pointer that an empty
    // vector may return from data().
    if (pData != nullptr && cbData >= data.size() && !data.empty()) {
        std::memcpy(pData, data.data(), data.size());
    }
    return RegLookup::Found;
}

// Gives the spelling from creation, not the folded map key. A null or deleted key gives an empty
// list, just like a key without subkeys.
std::vector<std::u16string> RegHive::SubKeyNames(const RegKeyPtr& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::u16string> names;
    if (key && !key->bDeleted) {
        for (const auto& entry : key->subkeys) {
            names.push_back(entry.second->name);
        }
    }
    return names;
}

std::vector<std::u16string> RegHive::ValueNames(const RegKeyPtr& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::u16string> names;
    if (key && !key->bDeleted) {
        for (const auto& entry : key->values) {
            names.push_back(entry.second.name);
        }
    }
    return names;
}

// Checks nothing itself: Apply has verified the root, the path and the value name, and holds the
// mutex.
void RegHive::ApplyLocked(const RegChange& change)
{
    RegKeyPtr root = RootSlot(change.hRoot);
    switch (change.kind) {
    case RegChange::Kind::CreateKey:
        CreateLocked(root, change.path);
        break;
    case RegChange::Kind::SetValue: {
        RegKeyPtr key = CreateLocked(root, change.path);
        auto& slot = key->values[FoldName(change.valueName)];
        // An empty name means a new slot or the default value, for which the assignment changes
        // nothing. Setting "Port" and then "PORT" replaces the data but keeps the name "Port".
        if (slot.name.empty()) {
            slot.name = change.valueName;
        }
        slot.value = change.value;
        break;
    }
    case RegChange::Kind::DeleteValue: {
        // Finds rather than creates, so deleting a value under a missing key does not bring that
        // key into being.
        RegKeyPtr key = FindLocked(root, change.path);
        if (key) {
            key->values.erase(FoldName(change.valueName));
        }
        break;
    }
    case RegChange::Kind::DeleteKey: {
        if (change.path.empty()) {
            break;  // roots are permanent; the parser refuses this
        }
        std::vector<std::u16string> parentPath(change.path.begin(), change.path.end() - 1);
        RegKeyPtr parent = FindLocked(root, parentPath);
        if (!parent) {
            break;
        }
        auto it = parent->subkeys.find(change.path.back());
        if (it != parent->subkeys.end()) {
            // Must come before the erase, which may destroy the node. Handles still open on the
            // key or below it then see bDeleted and fail with KeyDeleted, even if a key of the
            // same name is created again.
            MarkDeleted(*it->second);
            parent->subkeys.erase(it);
        }
        break;
    }
    }
}

bool RegHive::Apply(const RegChangeSet& changes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All changes are checked before the first is applied, so a refused set leaves the hive as it
    // was. The lock covers both loops, and other threads see none or all of the set.
    for (const RegChange& change : changes) {
        if (!RootSlot(change.hRoot) || !KeyPathFits(change.path) ||
            HasUncarriableCharacter(change.valueName)) {
            return false;
        }
    }
    // Order counts: deleting a key and then creating it gives a fresh, empty node, while the
    // reverse leaves no key.
    for (const RegChange& change : changes) {
        ApplyLocked(change);
    }
    return true;
}

void RegHive::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (RegKeyPtr* pRoot : {&m_classesRoot, &m_currentUser, &m_localMachine}) {
        // Flags the old tree before its slot gets a new root, because key objects may still hold
        // nodes of it. They then report a deleted key instead of reading stale values.
        MarkDeleted(**pRoot);
        *pRoot = std::make_shared<RegKeyNode>();
    }
}

}  // namespace ce::detail
