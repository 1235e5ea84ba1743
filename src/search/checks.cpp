// What would make the search fail after its last fit, refused before the first:
// a training part too small for the folds and the measure, no test part for the
// final call, and a `figure` that is not a directory.
#include <cerrno>
#include <cstring>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_asarray{"asarray"}, n_os{"os"}, n_path{"path"}, n_exists{"exists"}, n_isdir{"isdir"};
const Text t_R2{"R2"}, t_dir{"figure"};
const Text t_few_head{"选项 'folds' 的值 "}, t_few_middle{" 超过训练集能划分的折数: 训练集只有 "},
    t_few_tail{" 个样本"};
const Text t_block_middle{" 使每个验证块只有 "}, t_block_scoring{" 个样本 (训练集 "},
    t_block_needs{" 个样本), 而 'scoring' 为 "}, t_block_least{" 时至少需要 "},
    t_block_tail{" 个; 请减少 'folds' 或增加训练样本"};
const Text t_no_test_head{"选项 'rTrain' 的值 "}, t_no_test_middle{" 没有留下测试集: 数据共 "},
    t_no_test_train{" 个样本, 训练集取前 "}, t_no_test_tail{" 个"};

// The fewest validation samples a fold's score is defined on: R2 divides by
// the spread of the block's targets, which one sample does not have.
long least_block(PyObject* scoring) { return PyUnicode_Compare(scoring, t_R2) == 0 ? 2 : 1; }

bool refuse_folds(const Locals& S, Py_ssize_t samples, Py_ssize_t block, long least) {
    Ref folds = decimal(S.nfolds), count = decimal(samples);
    if (!folds || !count) return failed(401);
    if (least == 1)
        return raise_joined(PyExc_ValueError,
                            {t_few_head, folds.get(), t_few_middle, count.get(), t_few_tail}, 401);
    Ref size = decimal(block), need = decimal(least), scoring = shown(S.scoring.get());
    return raise_joined(PyExc_ValueError,
                        {t_few_head, folds.get(), t_block_middle, size.get(), t_block_scoring,
                         count.get(), t_block_needs, scoring.get(), t_block_least, need.get(),
                         t_block_tail},
                        401);
}

}  // namespace

bool check_training(Locals& S) {
    workflow::Locals& L = S.run;
    // The leading numTrain samples, as Corvanta's training part; the rest is never read.
    Ref asarray = global_attr(k::np, n_asarray);
    Ref X = asarray ? call(asarray.get(), {L.X.get()}) : nullptr;
    S.XTrain = X ? slice(X.get(), nullptr, L.numTrain.get()) : nullptr;
    S.YTrain = S.XTrain ? slice(L.Y.get(), nullptr, L.numTrain.get()) : nullptr;
    if (!S.YTrain) return failed(400);
    // The final call predicts its test part, which must not be empty.
    Ref test = slice(X.get(), L.numTrain.get(), nullptr);
    const Py_ssize_t tests = test ? PyObject_Length(test.get()) : -1;
    if (tests < 0) return failed(399);
    if (tests == 0) {
        Ref value = shown(L.rTrain.get()), all = length(X.get());
        Ref total = all ? Ref::steal(PyObject_Str(all.get())) : nullptr;
        Ref train = Ref::steal(PyObject_Str(L.numTrain.get()));
        return raise_joined(PyExc_ValueError,
                            {t_no_test_head, value.get(), t_no_test_middle, total.get(),
                             t_no_test_train, train.get(), t_no_test_tail},
                            399);
    }
    // TimeSeriesSplit's validation blocks hold samples // (folds + 1) samples each.
    const Py_ssize_t samples = PyObject_Length(S.XTrain.get());
    if (samples < 0) return failed(401);
    const Py_ssize_t block = samples / (S.nfolds + 1);
    const long least = least_block(S.scoring.get());
    return block >= least || refuse_folds(S, samples, block, least);
}

bool check_figure_folder(Locals& S) {
    const int draw = PyObject_IsTrue(S.run.figflag.get());
    if (draw <= 0) return draw == 0 || failed(388);
    // Corvanta makes the folder when nothing of that name exists, and fails on
    // saving into anything else.
    Ref os = import_module(n_os);
    Ref path = os ? getattr(os.get(), n_path) : nullptr;
    Ref exists = path ? getattr(path.get(), n_exists) : nullptr;
    Ref found = exists ? call(exists.get(), {t_dir}) : nullptr;
    const int there = found ? PyObject_IsTrue(found.get()) : -1;
    if (there <= 0) return there == 0 || failed(388);
    Ref isdir = getattr(path.get(), n_isdir);
    Ref folder = isdir ? call(isdir.get(), {t_dir}) : nullptr;
    const int directory = folder ? PyObject_IsTrue(folder.get()) : -1;
    if (directory != 0) return directory > 0 || failed(388);
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_NotADirectoryError, "isO", ENOTDIR,
                                                 std::strerror(ENOTDIR), t_dir.get()));
    if (error) PyErr_SetObject(PyExc_NotADirectoryError, error.get());
    return failed(388);
}

}  // namespace corvanta::search
