#!/usr/bin/python3
"""Writes the int8 variant of an exported SenseVoice graph: onnxruntime's dynamic quantisation of the matrix
products, done with the onnx package alone (onnxruntime's Python quantiser is not a Debian package).

Every linear layer (a Gemm with a float32 constant weight; the front end's DFT products stay float32) becomes the pattern that onnxruntime's own
quantize_dynamic writes and its graph optimiser fuses into one integer product per node:
DynamicQuantizeLinear(x) -> MatMulInteger(x_q, w_q, x_zero, 0) -> Cast(float) -> Mul(x_scale * w_scale),
with the weight quantised symmetrically to int8, one scale per tensor (quantize_dynamic's defaults).

    sense_asr_onnx_int8.py --in model.onnx --out model.int8.onnx
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def quantize(model):
    graph = model.graph
    constants = {init.name: init for init in graph.initializer}
    nodes = []
    new_constants = []
    done = 0
    for node in graph.node:
        weight = constants.get(node.input[1]) if node.op_type == "Gemm" else None
        attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        plain_gemm = (attributes.get("alpha", 1.0) == 1.0 and attributes.get("beta", 1.0) == 1.0
                      and not attributes.get("transA", 0))
        if (weight is None or weight.data_type != TensorProto.FLOAT or len(weight.dims) != 2
                or not plain_gemm):
            nodes.append(node)
            continue
        values = numpy_helper.to_array(weight)
        if attributes.get("transB", 0):
            values = values.T
        bias = node.input[2] if len(node.input) > 2 and node.input[2] else None
        scale = float(np.abs(values).max()) / 127.0 or 1.0
        quantized = np.clip(np.rint(values / scale), -127, 127).astype(np.int8)
        base = f"{node.output[0]}_int8"
        new_constants += [
            numpy_helper.from_array(quantized, f"{base}_w"),
            numpy_helper.from_array(np.array(0, dtype=np.int8), f"{base}_w_zero"),
            numpy_helper.from_array(np.array(scale, dtype=np.float32), f"{base}_w_scale"),
        ]
        nodes += [
            helper.make_node("DynamicQuantizeLinear", [node.input[0]],
                             [f"{base}_x", f"{base}_x_scale", f"{base}_x_zero"]),
            helper.make_node("MatMulInteger", [f"{base}_x", f"{base}_w", f"{base}_x_zero", f"{base}_w_zero"],
                             [f"{base}_i32"]),
            helper.make_node("Cast", [f"{base}_i32"], [f"{base}_f32"], to=TensorProto.FLOAT),
            helper.make_node("Mul", [f"{base}_x_scale", f"{base}_w_scale"], [f"{base}_scale"]),
            helper.make_node("Mul", [f"{base}_f32", f"{base}_scale"],
                             [f"{base}_product"] if bias else list(node.output)),
        ]
        if bias:
            nodes.append(helper.make_node("Add", [f"{base}_product", bias], list(node.output)))
        done += 1
    used = {name for node in nodes for name in node.input}
    kept = [init for init in graph.initializer if init.name in used]
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.initializer[:]
    graph.initializer.extend(kept + new_constants)
    return done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--in", dest="source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    model = onnx.load(args.source)
    products = quantize(model)
    if products == 0:
        sys.exit("no linear layer to quantise")
    onnx.save(model, args.out)
    print(f"quantised {products} matrix products into {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
