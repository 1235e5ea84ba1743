// Module constants: names, texts, numbers and tuples made once at load and only
// read afterwards. Each is declared beside the code that uses it; declaring one
// registers it, and the exec step makes all of them in their phase.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <vector>

namespace corvanta {

class Constant {
public:
    enum Phase { Strings, Numbers, Tuples };

    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }

    // Makes every registered constant of one phase; -1 with an exception set on failure.
    static int make_all(Phase phase);
    // Drops every constant, so that a failed load starts from nothing next time.
    static void clear_all();

protected:
    explicit Constant(Phase phase);
    virtual ~Constant() = default;
    virtual PyObject* make() const = 0;

private:
    static std::vector<Constant*>& registry();
    Phase phase_;
    PyObject* obj_ = nullptr;
};

// An interned str: global, attribute, keyword and key names.
class Name final : public Constant {
public:
    explicit Name(const char* utf8) : Constant(Strings), text_(utf8) {}
private:
    PyObject* make() const override { return PyUnicode_InternFromString(text_); }
    const char* text_;
};

// A str literal made from UTF-8.
class Text final : public Constant {
public:
    explicit Text(const char* utf8) : Constant(Strings), text_(utf8) {}
private:
    PyObject* make() const override { return PyUnicode_FromString(text_); }
    const char* text_;
};

class Int final : public Constant {
public:
    explicit Int(long value) : Constant(Numbers), value_(value) {}
private:
    PyObject* make() const override { return PyLong_FromLong(value_); }
    long value_;
};

class Float final : public Constant {
public:
    explicit Float(double value) : Constant(Numbers), value_(value) {}
private:
    PyObject* make() const override { return PyFloat_FromDouble(value_); }
    double value_;
};

// A tuple of other constants (argument tuples such as figsize, keyword-name tuples).
class Tuple final : public Constant {
public:
    Tuple(std::initializer_list<const Constant*> items) : Constant(Tuples), items_(items) {}
private:
    PyObject* make() const override;
    std::vector<const Constant*> items_;
};

// Shared by several subsystems.
namespace k {
extern const Name np, plt, ravel, reshape;
extern const Text empty, format_4f;
extern const Int minus_one, zero, one, two;
}  // namespace k

}  // namespace corvanta
