// Docstrings of the module and of its two functions.
#pragma once

namespace corvanta {

// Holds UTF-8 help texts as compile-time constants; being inline, they can be included in several
// source files without duplicate definitions.
inline constexpr const char* docstring_module =
    "\n"
    "SVM回归预测核心函数\n"
    "使用支持向量机(SVM)方法进行回归预测\n";

// The binding requires X and Y, while options defaults to None and must otherwise be exactly a
// dict, so a dict subclass raises TypeError. In the example, `:13` takes columns 0 to 12 as
// features, and index 13, the fourteenth column, is the target. The three results are unpacked in
// the order listed under Returns.
inline constexpr const char* docstring_corvanta =
    "\n"
    "    SVM回归预测函数\n"
    "    \n"
    "    Parameters:\n"
    "    -----------\n"
    "    X : np.ndarray\n"
    "        输入特征矩阵 [n_samples, n_features]\n"
    "    Y : np.ndarray\n"
    "        输出目标向量 [n_samples,] 或 [n_samples, 1]\n"
    "    options : Dict, optional\n"
    "        参数设置字典，包含以下字段：\n"
    "        - rTrain: 训练集比例，默认0.7\n"
    "        - kernel: 核函数类型 'linear'|'rbf'|'poly'|'sigmoid'，默认'rbf'\n"
    "        - C: 惩罚系数，默认1.0\n"
    "        - gamma: 核函数系数，默认'scale'\n"
    "        - degree: 多项式核函数阶数，默认3\n"
    "        - epsilon: epsilon-SVR中的epsilon，默认0.1\n"
    "        - mapflag: 是否归一化，默认True\n"
    "        - figflag: 是否绘图，默认True\n"
    "    \n"
    "    Returns:\n"
    "    --------\n"
    "    foreData : np.ndarray\n"
    "        测试集预测结果\n"
    "    foreDataTrain : np.ndarray\n"
    "        训练集拟合结果\n"
    "    info : Dict\n"
    "        算法运行信息字典，包含：\n"
    "        - model: 训练好的SVM模型\n"
    "        - scalerX: 输入数据归一化器\n"
    "        - scalerY: 输出数据归一化器\n"
    "        - YTest: 测试集真实值\n"
    "        - YTrain: 训练集真实值\n"
    "        - indTrain: 训练集评价指标\n"
    "        - indTest: 测试集评价指标\n"
    "    \n"
    "    Example:\n"
    "    --------\n"
    "    >>> data = np.loadtxt('housing.txt')\n"
    "    >>> X = data[:, :13]\n"
    "    >>> Y = data[:, 13]\n"
    "    >>> options = {'rTrain': 0.7, 'kernel': 'rbf', 'figflag': True}\n"
    "    >>> foreData, foreDataTrain, info = Corvanta(X, Y, options)\n"
    "    ";

// The binding requires all three arguments, and indNames must be exactly a list: a tuple or a list
// subclass raises TypeError. The types of realData and foreData are not checked at that point.
inline constexpr const char* docstring_eva_reg_effect =
    "\n"
    "    回归预测效果评估函数\n"
    "    \n"
    "    Parameters:\n"
    "    -----------\n"
    "    realData : np.ndarray\n"
    "        真实值向量\n"
    "    foreData : np.ndarray\n"
    "        预测值向量\n"
    "    indNames : List[str]\n"
    "        需要计算的指标名称列表\n"
    "        可选：'MAE', 'MSE', 'RMSE', 'MAPE', 'R2'\n"
    "    \n"
    "    Returns:\n"
    "    --------\n"
    "    indValue : np.ndarray\n"
    "        各指标的计算结果\n"
    "    ";

}  // namespace corvanta
