"""The two functions of Corvanta written as plain Python.

What a user would write instead of importing the extension: the same library
calls in the same order, the same console lines, the same figure files. It is
the reference side of benchmarks/run.py and is not part of the package.

The only checks left out are the two argument type tests of the extension
(`options` exactly a dict or None, `indNames` exactly a list): plain Python
code does not test its argument types.
"""

import numpy as np
from numpy import ndarray
import matplotlib.pyplot as plt
from sklearn.svm import SVR
from sklearn.preprocessing import MinMaxScaler
from typing import Dict, Tuple, Optional, List
import warnings

warnings.filterwarnings("ignore")

plt.rcParams["font.sans-serif"] = ["SimHei", "Microsoft YaHei", "DejaVu Sans"]
plt.rcParams["axes.unicode_minus"] = False


def flatten(obj):
    return obj.ravel() if hasattr(obj, "ravel") else np.asarray(obj).ravel()


def count_values(v):
    """A vector's `size` where it has an int one (a flattened np.matrix keeps one row)."""
    size = getattr(v, "size", None)
    return size if isinstance(size, int) else len(v)


def as_floats(v):
    """Integer vectors in float64: in their own dtype the formulas would wrap around."""
    if isinstance(v, ndarray) and v.dtype.kind in "iu":
        return v.astype("float64")
    return v


def Corvanta(X: "np.ndarray", Y: "np.ndarray",
             options: "Optional[Dict]" = None) -> "Tuple[np.ndarray, np.ndarray, Dict]":
    if X is None or len(X) == 0:
        raise ValueError("输入数据X不能为空")
    if Y is None or len(Y) == 0:
        raise ValueError("输出数据Y不能为空")

    Y = flatten(Y)
    if len(X) != len(Y):
        raise ValueError(f"输入数据X与输出数据Y的样本数不一致: X有{len(X)}行, Y有{len(Y)}个值")

    if options is None:
        options = {}

    rTrain = options.get("rTrain", 0.7)
    kernel = options.get("kernel", "rbf")
    C = options.get("C", 1.0)
    gamma = options.get("gamma", "scale")
    degree = options.get("degree", 3)
    epsilon = options.get("epsilon", 0.1)
    mapflag = options.get("mapflag", True)
    figflag = options.get("figflag", True)

    print("=== SVM回归预测 ===")
    print(f"核函数类型: {kernel}")
    print(f"惩罚系数C: {C}")
    print(f"Gamma: {gamma}")

    scalerX = None
    scalerY = None
    if mapflag:
        scalerX = MinMaxScaler(feature_range=(0, 1))
        scalerY = MinMaxScaler(feature_range=(0, 1))
        X_scaled = scalerX.fit_transform(X)
        Y_scaled = scalerY.fit_transform(Y.reshape(-1, 1)).ravel()
    else:
        X_scaled = X.copy()
        Y_scaled = Y.copy()

    if rTrain < 1:
        numTrain = int(len(Y) * rTrain)
    else:
        numTrain = int(rTrain)

    XTrain = X_scaled[:numTrain]
    YTrain = Y_scaled[:numTrain]
    XTest = X_scaled[numTrain:]
    YTest = Y_scaled[numTrain:]

    print(f"训练样本数: {numTrain}, 测试样本数: {len(XTest)}")

    print("\n正在训练SVM回归模型...")
    model = SVR(kernel=kernel, C=C, gamma=gamma, degree=degree, epsilon=epsilon)
    model.fit(XTrain, YTrain)
    print("SVM模型训练完成！")

    YPredTest = model.predict(XTest)
    YPredTrain = model.predict(XTrain)

    if mapflag:
        foreData = scalerY.inverse_transform(YPredTest.reshape(-1, 1)).ravel()
        foreDataTrain = scalerY.inverse_transform(YPredTrain.reshape(-1, 1)).ravel()
        YTestReal = scalerY.inverse_transform(YTest.reshape(-1, 1)).ravel()
        YTrainReal = scalerY.inverse_transform(YTrain.reshape(-1, 1)).ravel()
    else:
        foreData = YPredTest
        foreDataTrain = YPredTrain
        YTestReal = YTest
        YTrainReal = YTrain

    indNames = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
    indTrain = EvaRegEffect(YTrainReal, foreDataTrain, indNames)
    indTest = EvaRegEffect(YTestReal, foreData, indNames)

    print("\n=== 训练集性能评估 ===")
    print(f"MAE:   {indTrain[0]:.4f}")
    print(f"MSE:   {indTrain[1]:.4f}")
    print(f"RMSE:  {indTrain[2]:.4f}")
    print(f"MAPE:  {indTrain[3]:.4f}%")
    print(f"R2:    {indTrain[4]:.4f}")

    print("\n=== 测试集性能评估 ===")
    print(f"MAE:   {indTest[0]:.4f}")
    print(f"MSE:   {indTest[1]:.4f}")
    print(f"RMSE:  {indTest[2]:.4f}")
    print(f"MAPE:  {indTest[3]:.4f}%")
    print(f"R2:    {indTest[4]:.4f}")

    if figflag:
        import os
        if not os.path.exists("figure"):
            os.makedirs("figure")

        # Figure 1: training fit and its errors.
        fig1 = plt.figure(figsize=(12, 4))
        plt.subplot(1, 2, 1)
        plt.plot(range(len(YTrainReal)), YTrainReal, "b-o", linewidth=1.5, markersize=4,
                 label="真实值")
        plt.plot(range(len(foreDataTrain)), foreDataTrain, "r--s", linewidth=1.5, markersize=4,
                 label="预测值")
        plt.xlabel("样本序号", fontsize=12, fontweight="bold")
        plt.ylabel("目标值", fontsize=12, fontweight="bold")
        plt.title("训练集拟合效果", fontsize=14, fontweight="bold")
        plt.legend(loc="best")
        plt.grid(True, alpha=0.3)
        plt.subplot(1, 2, 2)
        errorTrain = YTrainReal - foreDataTrain
        plt.hist(errorTrain, bins=30, color=[0.2, 0.6, 0.8], edgecolor="k")
        plt.xlabel("预测误差", fontsize=12, fontweight="bold")
        plt.ylabel("频数", fontsize=12, fontweight="bold")
        plt.title("训练集误差分布", fontsize=14, fontweight="bold")
        plt.grid(True, alpha=0.3)
        plt.tight_layout()
        fig1.savefig("figure/图1.png", dpi=300, bbox_inches="tight")

        # Figure 2: test predictions and their errors.
        fig2 = plt.figure(figsize=(12, 4))
        plt.subplot(1, 2, 1)
        plt.plot(range(len(YTestReal)), YTestReal, "b-o", linewidth=1.5, markersize=4,
                 label="真实值")
        plt.plot(range(len(foreData)), foreData, "r--s", linewidth=1.5, markersize=4,
                 label="预测值")
        plt.xlabel("样本序号", fontsize=12, fontweight="bold")
        plt.ylabel("目标值", fontsize=12, fontweight="bold")
        plt.title("测试集预测效果", fontsize=14, fontweight="bold")
        plt.legend(loc="best")
        plt.grid(True, alpha=0.3)
        plt.subplot(1, 2, 2)
        errorTest = YTestReal - foreData
        plt.hist(errorTest, bins=30, color=[0.8, 0.4, 0.4], edgecolor="k")
        plt.xlabel("预测误差", fontsize=12, fontweight="bold")
        plt.ylabel("频数", fontsize=12, fontweight="bold")
        plt.title("测试集误差分布", fontsize=14, fontweight="bold")
        plt.grid(True, alpha=0.3)
        plt.tight_layout()
        fig2.savefig("figure/图2.png", dpi=300, bbox_inches="tight")

        # Figure 3: predicted against true values. The predicted extreme is
        # reduced first; on a tie (or NaN) the true extreme is used.
        fig3 = plt.figure(figsize=(12, 4))
        plt.subplot(1, 2, 1)
        plt.scatter(YTrainReal, foreDataTrain, s=50, c="b", alpha=0.6, label="数据点")
        predMin, realMin = np.min(foreDataTrain), np.min(YTrainReal)
        minVal = predMin if predMin < realMin else realMin
        predMax, realMax = np.max(foreDataTrain), np.max(YTrainReal)
        maxVal = predMax if predMax > realMax else realMax
        plt.plot([minVal, maxVal], [minVal, maxVal], "r--", linewidth=2, label="理想拟合线")
        plt.xlabel("真实值", fontsize=12, fontweight="bold")
        plt.ylabel("预测值", fontsize=12, fontweight="bold")
        plt.title(f"训练集拟合对比 (R²={indTrain[4]:.4f})", fontsize=14, fontweight="bold")
        plt.legend(loc="best")
        plt.grid(True, alpha=0.3)
        plt.axis("equal")

        plt.subplot(1, 2, 2)
        plt.scatter(YTestReal, foreData, s=50, c="r", alpha=0.6, label="数据点")
        predMin, realMin = np.min(foreData), np.min(YTestReal)
        minVal = predMin if predMin < realMin else realMin
        predMax, realMax = np.max(foreData), np.max(YTestReal)
        maxVal = predMax if predMax > realMax else realMax
        plt.plot([minVal, maxVal], [minVal, maxVal], "b--", linewidth=2, label="理想拟合线")
        plt.xlabel("真实值", fontsize=12, fontweight="bold")
        plt.ylabel("预测值", fontsize=12, fontweight="bold")
        plt.title(f"测试集预测对比 (R²={indTest[4]:.4f})", fontsize=14, fontweight="bold")
        plt.legend(loc="best")
        plt.grid(True, alpha=0.3)
        plt.axis("equal")
        plt.tight_layout()
        fig3.savefig("figure/图3.png", dpi=300, bbox_inches="tight")

        # Figure 4: the five measures of both parts as grouped bars.
        fig4 = plt.figure(figsize=(8, 5))
        metrics = ["MAE", "MSE", "RMSE", "MAPE(%)", "R²"]
        x = np.arange(len(metrics))
        width = 0.35
        plt.bar(x - width / 2, indTrain, width, label="训练集", color="skyblue")
        plt.bar(x + width / 2, indTest, width, label="测试集", color="salmon")
        plt.xlabel("评价指标", fontsize=12, fontweight="bold")
        plt.ylabel("指标值", fontsize=12, fontweight="bold")
        plt.title("SVM回归性能指标对比", fontsize=14, fontweight="bold")
        plt.xticks(x, metrics, fontsize=11, fontweight="bold")
        plt.legend(loc="best")
        plt.grid(True, alpha=0.3, axis="y")
        plt.tight_layout()
        fig4.savefig("figure/图4.png", dpi=300, bbox_inches="tight")

        print("\n图片已保存到 figure 文件夹")
        if figflag == "on":
            plt.show()

    info = {
        "model": model,
        "scalerX": scalerX,
        "scalerY": scalerY,
        "YTest": YTestReal,
        "YTrain": YTrainReal,
        "indTrain": indTrain,
        "indTest": indTest,
    }
    return foreData, foreDataTrain, info


def EvaRegEffect(realData: "np.ndarray", foreData: "np.ndarray",
                 indNames: "List[str]") -> "np.ndarray":
    realData = flatten(realData)
    foreData = flatten(foreData)
    if indNames:
        nReal, nFore = count_values(realData), count_values(foreData)
        if nReal != nFore:
            raise ValueError("真实值与预测值的元素个数不一致: "
                             f"realData有{nReal}个值, foreData有{nFore}个值")
        realData = as_floats(realData)
        foreData = as_floats(foreData)

    indValue = np.zeros(len(indNames))

    for i, name in enumerate(indNames):
        if name == "MAE":
            indValue[i] = np.mean(np.abs(realData - foreData))
        elif name == "MSE":
            indValue[i] = np.mean((realData - foreData) ** 2)
        elif name == "RMSE":
            indValue[i] = np.sqrt(np.mean((realData - foreData) ** 2))
        elif name == "MAPE":
            indValue[i] = np.mean(np.abs((realData - foreData) / realData)) * 100
        elif name == "R2":
            SSres = np.sum((realData - foreData) ** 2)
            SStot = np.sum((realData - np.mean(realData)) ** 2)
            indValue[i] = 1 - SSres / SStot
        else:
            print(f"警告: 未知的评价指标 {name}")
            indValue[i] = np.nan

    return indValue
