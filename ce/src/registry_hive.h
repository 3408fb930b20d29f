// The registry's in-memory hive: keys with case-insensitive names, typed
// values kept as raw bytes. One mutex guards the whole hive; every method
// takes it, so callers never hold a node's contents across two calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace ce::detail {

// Upper-cases ASCII and Latin-1 letters: names compare as on the target for
// every name this system uses.
std::u16string FoldName(const std::u16string& name);

// The order of folded names, which finds a stored (folded) name from any
// spelling without making a folded copy: lookups allocate nothing.
struct FoldedNameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};
template <class V>
using RegNameMap = std::map<std::u16string, V, FoldedNameLess>;  // keys folded

// For messages: ASCII as is, anything else as '?'.
std::string NarrowName(std::u16string_view name);

// The target's limits: keys nest at most 512 levels below a root, and a
// key's name has at most 255 characters.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxKeyNameLength = 255;

// Whether a key or value name holds a character no .reg line could carry
// back: a control character or half of a surrogate pair. *pWhich is the
// first such character.
bool HasUncarriableCharacter(const std::u16string& name, char16_t* pWhich = nullptr);

// False for a path deeper than kMaxKeyDepth, with a longer name or with a
// name HasUncarriableCharacter refuses.
bool KeyPathFits(const std::vector<std::u16string>& path);

// Splits "A\B\C" into its components. One trailing backslash is accepted;
// empty components (leading or doubled backslashes) are not.
bool SplitKeyPath(const std::u16string& path, std::vector<std::u16string>* pComponents);
// Whether SplitKeyPath accepts the path, without splitting it.
bool IsKeyPath(std::u16string_view path);

struct RegValueData {
    DWORD dwType = REG_NONE;
    std::vector<BYTE> data;
};

// The text of string data up to its first NUL, whatever its size.
std::u16string ValueText(const std::vector<BYTE>& data);
// A REG_DWORD value's number; none when the value is another type or size.
std::optional<DWORD> ValueDword(const RegValueData& value);

struct RegKeyNode {
    struct NamedValue {
        std::u16string name;  // as first written
        RegValueData value;
    };
    std::u16string name;  // as first written
    RegNameMap<NamedValue> values;
    RegNameMap<std::shared_ptr<RegKeyNode>> subkeys;
    bool bDeleted = false;  // open handles of a deleted key fail cleanly

    RegKeyNode() = default;
    RegKeyNode(const RegKeyNode&) = delete;
    RegKeyNode& operator=(const RegKeyNode&) = delete;
    // Frees the subtree without recursion, however deep it is.
    ~RegKeyNode();
};
using RegKeyPtr = std::shared_ptr<RegKeyNode>;

// One step of a .reg file (or of a host call), applied under the lock.
struct RegChange {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    HKEY hRoot = HKEY_LOCAL_MACHINE;
    std::vector<std::u16string> path;
    std::u16string valueName;  // empty: the key's default value
    RegValueData value;
};
using RegChangeSet = std::vector<RegChange>;

enum class RegLookup { Found, Missing, KeyDeleted };

class RegHive {
public:
    // The root node of a predefined key; null for any other handle value.
    RegKeyPtr Root(HKEY hRoot);

    // Null when the key does not exist; *pResult then says whether the base
    // itself had been deleted.
    RegKeyPtr FindKey(const RegKeyPtr& base, const std::vector<std::u16string>& path,
                      RegLookup* pResult = nullptr);
    // The same for a path that IsKeyPath accepts, walked where it lies.
    RegKeyPtr FindKey(const RegKeyPtr& base, std::u16string_view path,
                      RegLookup* pResult = nullptr);
    RegLookup QueryValue(const RegKeyPtr& key, std::u16string_view name, RegValueData* pOut);
    // The value's type and size, and its data copied to pData when cbData
    // holds all of it (else nothing is copied), in one look under the lock.
    RegLookup ReadValue(const RegKeyPtr& key, std::u16string_view name, DWORD* pdwType,
                        DWORD* pcbValue, BYTE* pData, DWORD cbData);
    std::vector<std::u16string> SubKeyNames(const RegKeyPtr& key);
    std::vector<std::u16string> ValueNames(const RegKeyPtr& key);

    // All changes under one lock: other threads see none or all of them.
    // False when a change names a root that is not predefined or a path
    // that does not fit the limits (nothing is applied then).
    bool Apply(const RegChangeSet& changes);
    void Clear();

private:
    RegKeyPtr& RootSlot(HKEY hRoot);
    RegKeyPtr FindLocked(RegKeyPtr node, const std::vector<std::u16string>& path);
    RegKeyPtr FindLocked(RegKeyPtr node, std::u16string_view path);
    static RegLookup LookupResult(const RegKeyPtr& base, const RegKeyPtr& key);
    // The named value of a live key, or null with why in *pResult.
    static const RegValueData* FindValueLocked(const RegKeyPtr& key, std::u16string_view name,
                                               RegLookup* pResult);
    RegKeyPtr CreateLocked(RegKeyPtr node, const std::vector<std::u16string>& path);
    void ApplyLocked(const RegChange& change);

    std::mutex m_mutex;
    RegKeyPtr m_classesRoot = std::make_shared<RegKeyNode>();
    RegKeyPtr m_currentUser = std::make_shared<RegKeyNode>();
    RegKeyPtr m_localMachine = std::make_shared<RegKeyNode>();
    RegKeyPtr m_none;
};

// The process's one hive, as the target's kernel has one registry.
RegHive& Hive();

// Marks a key and all keys below it deleted (without recursion).
void MarkDeleted(RegKeyNode& node);

}  // namespace ce::detail
