#include "globals.h"

#include <new>
#include <utility>
#include <vector>

#include "call.h"
#include "state.h"

namespace corvanta {
namespace {

// A value found in the namespace stays current while the namespace's version
// tag is unchanged; any write to the namespace gives it a new tag. Entries own
// their values: a tag that missed a change (a watcher cleared by other code)
// gives a stale value, never a freed one.
struct CachedGlobal {
    PyObject* name;  // interned constant, compared by identity
    uint64_t version;
    Ref value;

    bool same_key(const CachedGlobal& other) const { return name == other.name; }
};

// `global.attr` where the global is a module: current while the same module
// object is bound and its dict keeps its version tag.
struct CachedAttr {
    PyObject* global;
    PyObject* attr;
    PyObject* module;  // identity only
    uint64_t version;
    Ref value;

    bool same_key(const CachedAttr& other) const {
        return global == other.global && attr == other.attr;
    }
};

// Never destroyed: the module is never unloaded, and a destructor run at exit
// would drop references after the interpreter has finalised.
std::vector<CachedGlobal>& cache = *new std::vector<CachedGlobal>;
std::vector<CachedAttr>& attr_cache = *new std::vector<CachedAttr>;

// 0 means "never valid": no entry is matched under it.
constexpr uint64_t kNoTag = 0;

#if defined(CORVANTA_NO_LOOKUP_CACHE)
// Built without the cache, to measure what it saves: every use looks up anew.
uint64_t version_of(PyObject*) { return kNoTag; }
#elif PY_VERSION_HEX >= 0x030C0000
// From 3.12 on the dict version tag is deprecated: a dictionary watcher gives
// each dict the cache has seen a tag of the module's own, renewed by every
// change of that dict. Tags come from one counter, so a dict made later at the
// address of a freed one never shows a tag that an old entry holds.
struct WatchedDict {
    PyObject* dict;  // identity only; forgotten when the dict is freed
    uint64_t tag;
};

// The namespace and the few modules whose attributes the bodies read. A fixed
// table: the callback may run while the interpreter frees dicts at exit, when
// no destructor of this file may have run before it.
constexpr size_t kMaxWatched = 16;
WatchedDict watched[kMaxWatched];
size_t watched_count = 0;
uint64_t last_tag = 0;
// -1: not yet asked for; -2: the interpreter had none left, nothing is cached.
int watcher_id = -1;

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    for (size_t i = 0; i < watched_count; ++i) {
        if (watched[i].dict != dict) continue;
        if (event == PyDict_EVENT_DEALLOCATED) watched[i] = watched[--watched_count];
        else watched[i].tag = ++last_tag;
        break;
    }
    return 0;
}

uint64_t version_of(PyObject* dict) {
    for (size_t i = 0; i < watched_count; ++i)
        if (watched[i].dict == dict) return watched[i].tag;
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            PyErr_Clear();
            watcher_id = -2;
        }
    }
    // Without a watcher or room in the table, every use of this dict looks up anew.
    if (watcher_id < 0 || watched_count == kMaxWatched) return kNoTag;
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return kNoTag;
    }
    watched[watched_count] = {dict, ++last_tag};
    return watched[watched_count++].tag;
}
#else
// The version tag changes with every write to the dict and is unique across
// dicts.
uint64_t version_of(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// Puts `entry` in place of the one at `slot` (an index found before the
// lookup, which may since have grown the store) or adds it. The replaced value
// leaves with the parameter, after the store is consistent again: freeing it
// may run code that looks globals up. Remembering is an optimisation: without
// memory for it, the next use looks up again.
template <class Entry>
void remember(std::vector<Entry>& store, size_t slot, Entry entry) noexcept {
    if (slot < store.size() && store[slot].same_key(entry)) {
        // Moves only: no reference is dropped while the store is being changed.
        std::swap(store[slot], entry);
        return;
    }
    try {
        store.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

Ref lookup_global(PyObject* name) {
    PyObject* ns = state.ns;
    const uint64_t version = version_of(ns);
    // An index, not a pointer: the dict lookup may run Python code (a key's
    // __eq__) that calls back in here and grows the cache.
    size_t slot = cache.size();
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].name != name) continue;
        if (cache[i].version == version && version != kNoTag) return cache[i].value;
        slot = i;
        break;
    }
    Ref value = Ref::borrow(PyDict_GetItemWithError(ns, name));
    if (value) {
        remember(cache, slot, {name, version, value});
        return value;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref builtin = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (builtin) return builtin;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

Ref global_attr(PyObject* global, PyObject* attr) {
    Ref value = lookup_global(global);
    if (!value) return nullptr;
    PyObject* obj = value.get();
    // An attribute of a plain module is its dict entry (the module type has no
    // descriptor of these names), unchanged while that dict's version holds.
    if (!PyModule_CheckExact(obj)) return getattr(obj, attr);
    PyObject* dict = PyModule_GetDict(obj);
    const uint64_t version = version_of(dict);
    // An index, as above: getattr may run Python code that grows the cache.
    size_t slot = attr_cache.size();
    for (size_t i = 0; i < attr_cache.size(); ++i) {
        const CachedAttr& c = attr_cache[i];
        if (c.global != global || c.attr != attr) continue;
        if (c.module == obj && c.version == version && version != kNoTag)
            return c.value;
        slot = i;
        break;
    }
    Ref fresh = getattr(obj, attr);
    if (!fresh) return nullptr;
    // Only a plain dict entry may be reused; a module __getattr__ result may not.
    PyObject* entry_now = PyDict_GetItemWithError(dict, attr);
    if (!entry_now && PyErr_Occurred()) return nullptr;
    if (entry_now != fresh.get()) return fresh;
    remember(attr_cache, slot, {global, attr, obj, version_of(dict), fresh});
    return fresh;
}

void forget_lookups() {
    // Emptied before the values go: freeing one may run code that looks up again.
    std::vector<CachedGlobal> globals;
    std::vector<CachedAttr> attrs;
    globals.swap(cache);
    attrs.swap(attr_cache);
}

}  // namespace corvanta
