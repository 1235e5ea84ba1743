// libsvm keeps the kernel columns it has computed in a cache of cache_size MB
// (scikit-learn's default 200). Once the whole kernel matrix of the training
// part no longer fits, columns are recomputed over and over; a cache that
// holds them all halves a 14,000-sample fit. The cache only changes how often
// a column is computed, not its values, so the fit is the same to the bit.
#include "cache.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#endif

#include "../metrics/numpy_api.h"
#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/imports.h"

namespace corvanta::regressor {
namespace {

const Name n_classes{"sklearn.svm._classes"}, n_SVR{"SVR"}, n_cache_size{"cache_size"},
    n_fit{"fit"};

// scikit-learn's own SVR, held for the process like the module's code objects.
PyObject* own_svr = nullptr;

// The share of the available memory that the caches of the fits running at
// once may take: the rest stays for the data, the model and everything else.
constexpr double kShare = 0.5;
constexpr double kMiB = 1024.0 * 1024.0;

#ifdef __linux__
// The first number in the file at `path`, or -1 when there is none ("max").
double file_number(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1.0;
    unsigned long long value = 0;
    const bool found = std::fscanf(f, "%llu", &value) == 1;
    std::fclose(f);
    return found ? static_cast<double>(value) : -1.0;
}

// The memory the process's cgroup may still take, or -1 without a limit:
// a container's limit is not in /proc/meminfo, and going past it kills the process.
double cgroup_room() {
    std::string v1 = "/", v2 = "/";
    if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            std::string entry(line);
            if (!entry.empty() && entry.back() == '\n') entry.pop_back();
            const auto colon = entry.find(':'), second = entry.find(':', colon + 1);
            if (colon == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = entry.substr(colon + 1, second - colon - 1);
            if (entry.compare(0, colon, "0") == 0 && controllers.empty()) v2 = entry.substr(second + 1);
            if (controllers == "memory" || controllers.find("memory,") != std::string::npos ||
                controllers.find(",memory") != std::string::npos)
                v1 = entry.substr(second + 1);
        }
        std::fclose(f);
    }
    // Inside a container its own cgroup is mounted as the root.
    const struct { std::string limit, usage; } places[] = {
        {"/sys/fs/cgroup" + v2 + "/memory.max", "/sys/fs/cgroup" + v2 + "/memory.current"},
        {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
        {"/sys/fs/cgroup/memory" + v1 + "/memory.limit_in_bytes",
         "/sys/fs/cgroup/memory" + v1 + "/memory.usage_in_bytes"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"},
    };
    double room = -1.0;
    for (const auto& place : places) {
        const double limit = file_number(place.limit), usage = file_number(place.usage);
        // cgroup v1 writes "no limit" as a number near 2^63.
        if (limit < 0.0 || usage < 0.0 || limit >= 0x1p60) continue;
        const double left = std::max(limit - usage, 0.0);
        room = room < 0.0 ? left : std::min(room, left);
    }
    return room;
}

// The memory the process may still map under its own limits on its address
// space (RLIMIT_AS, against VmSize) and its data (RLIMIT_DATA, against
// VmData), or -1 without a limit. libsvm does not check the allocations of
// its cache: past a limit the fit crashes where a plain one would finish.
double limit_room() {
    const struct { int resource; const char* field; } limits[] = {{RLIMIT_AS, "VmSize: %llu kB"},
                                                                  {RLIMIT_DATA, "VmData: %llu kB"}};
    double room = -1.0;
    for (const auto& limit : limits) {
        struct rlimit value {};
        if (getrlimit(limit.resource, &value) != 0 || value.rlim_cur == RLIM_INFINITY) continue;
        // A limit whose use cannot be read leaves no room to grow into.
        double used = -1.0;
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[128];
            unsigned long long kib = 0;
            while (used < 0.0 && std::fgets(line, sizeof line, f))
                if (std::sscanf(line, limit.field, &kib) == 1) used = static_cast<double>(kib) * 1024.0;
            std::fclose(f);
        }
        const double left = used < 0.0 ? 0.0 : std::max(static_cast<double>(value.rlim_cur) - used, 0.0);
        room = room < 0.0 ? left : std::min(room, left);
    }
    return room;
}
#endif

// Bytes of memory available now, 0 when unknown.
double available_bytes() {
#ifdef __linux__
    // MemAvailable counts the page cache that can be dropped; the free pages alone undercount.
    double available = -1.0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kib = 0;
        while (available < 0.0 && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
                available = static_cast<double>(kib) * 1024.0;
        std::fclose(f);
    }
    if (available >= 0.0) {
        for (const double room : {cgroup_room(), limit_room()})
            if (room >= 0.0) available = std::min(available, room);
        return available;
    }
#endif
#ifdef _SC_AVPHYS_PAGES
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
    return 0.0;
}

// MB for every kernel column of `l` samples: libsvm stores each as l float32
// values, with a list head of 32 bytes; one MB more for the rounding.
double whole_matrix_mb(double l) { return std::ceil((4.0 * l * l + 32.0 * l) / kMiB) + 1.0; }

// The number of training samples, read from the flattened target without
// calling into Python; 0 when it is not a vector.
double training_samples(PyObject* Y) {
    if (!PyArray_Check(Y) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(Y)) != 1) return 0.0;
    return static_cast<double>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(Y), 0));
}

// The model's own cache size in MB, or a negative value when it is not a plain number.
double own_cache_mb(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    if (!PyLong_CheckExact(value)) return -1.0;
    const double mb = PyLong_AsDouble(value);
    if (mb == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1.0;
    }
    return mb;
}

// `model.fit(X, Y)` with `model.cache_size = size` for its duration; the
// attribute gets back its own object whatever the fit does.
bool fit_with(PyObject* model, PyObject* X, PyObject* Y, PyObject* own, PyObject* size) {
    if (PyObject_SetAttr(model, n_cache_size, size) < 0) return false;
    const bool done = static_cast<bool>(call_method(model, n_fit, {X, Y}));
    if (done) return PyObject_SetAttr(model, n_cache_size, own) == 0;
    // The fit's exception is what the caller sees, as after a plain fit.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (PyObject_SetAttr(model, n_cache_size, own) < 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return false;
}

// The cache size for the fit of `model` in `size`, with the model's own value
// in `own`; `size` stays null for a plain fit: another class, a target that is
// not a vector, a kernel matrix that fits the model's own cache, or no memory
// to spare beyond it.
bool grown_size(PyObject* svr, PyObject* model, PyObject* Y, long sharing, Ref& own, Ref& size) {
    if (!own_svr || svr != own_svr || Py_TYPE(model) != reinterpret_cast<PyTypeObject*>(own_svr))
        return true;
    const double samples = training_samples(Y);
    if (samples <= 0.0) return true;
    if (!(own = getattr(model, n_cache_size))) return false;
    const double current = own_cache_mb(own.get()), wanted = whole_matrix_mb(samples);
    if (current <= 0.0 || wanted <= current) return true;
    const double budget = std::floor(memory_share(sharing) / kMiB);
    const double mb = std::min(wanted, budget);
    if (mb <= current) return true;
    size = Ref::steal(PyLong_FromDouble(mb));
    return static_cast<bool>(size);
}

}  // namespace

void remember_svr(PyObject* svr) {
    Ref classes = import_module(n_classes);
    Ref own = classes ? getattr(classes.get(), n_SVR) : nullptr;
    // Without it every fit is a plain one; the module loads all the same.
    if (!own) PyErr_Clear();
    Py_XSETREF(own_svr, own && own.get() == svr ? own.release() : nullptr);
}

bool fit_svr(PyObject* svr, PyObject* model, PyObject* X, PyObject* Y, long sharing) {
    Ref own, size;
    if (!grown_size(svr, model, Y, sharing, own, size)) return false;
    if (!size) return static_cast<bool>(call_method(model, n_fit, {X, Y}));
    return fit_with(model, X, Y, own.get(), size.get());
}

double memory_share(long sharing) {
    return available_bytes() * kShare / static_cast<double>(std::max(sharing, 1L));
}

long concurrent_fits() {
#ifdef __linux__
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(CPU_COUNT(&cpus), 1);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

}  // namespace corvanta::regressor
