#!/usr/bin/python3
"""Turns the published Silero VAD v5 ONNX file into the safetensors file the silero_vad loader reads.

The ONNX graph keeps its weights as Constant nodes inside the two branches of If(sr == 16000); only the
16 kHz branch is taken. The recurrent weights are read back from the graph's own LSTM node: its W, R
and B inputs are slices and concatenations of the stored tensors, laid out in ONNX gate order (input,
output, forget, cell). Evaluating those inputs and reordering their gate blocks gives the weights in the
order our LSTM cell uses (input, forget, cell, output) whatever order the stored tensors are in.

Usage: convert_onnx.py <silero_vad_v5.onnx> <silero_vad_16k.safetensors>
Needs Debian's python3-onnx and numpy (run with /usr/bin/python3).
"""

import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from safetensors_writer import write_safetensors  # noqa: E402

HIDDEN = 128
SAMPLE_RATE_HZ = 16000

# Stored constant (after the inlining prefix) -> our tensor name, expected shape.
DIRECT_TENSORS = [
    ("stft.forward_basis_buffer", "stft_conv.weight", (258, 1, 256)),
    ("encoder.0.reparam_conv.weight", "conv1.weight", (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", "conv1.bias", (128,)),
    ("encoder.1.reparam_conv.weight", "conv2.weight", (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", "conv2.bias", (64,)),
    ("encoder.2.reparam_conv.weight", "conv3.weight", (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", "conv3.bias", (64,)),
    ("encoder.3.reparam_conv.weight", "conv4.weight", (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", "conv4.bias", (128,)),
    ("decoder.decoder.2.weight", "final_conv.weight", (1, 128, 1)),
    ("decoder.decoder.2.bias", "final_conv.bias", (1,)),
]

# Convolutions of the 16 kHz branch, in graph order: (kernel, stride, pads) our graph assumes.
EXPECTED_CONVS = [(256, 128, (0, 0)), (3, 1, (1, 1)), (3, 2, (1, 1)), (3, 2, (1, 1)), (3, 1, (1, 1)), (1, 1, (0, 0))]

# ONNX gate blocks are i, o, f, c; ours are i, f, c, o.
ONNX_BLOCK_OF_OURS = [0, 2, 3, 1]


def fail(message):
    sys.exit("convert_onnx: " + message)


def walk_nodes(graph):
    """Every node of a graph and of its nested subgraphs, depth first."""
    for node in graph.node:
        yield node
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                yield from walk_nodes(attribute.g)


def attribute_values(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute if a.type != onnx.AttributeProto.GRAPH}


def sixteen_khz_branch(model):
    """The branch of the top-level If that runs for sr == 16000."""
    graph = model.graph
    producers = {out: node for node in graph.node for out in node.output}
    for node in graph.node:
        if node.op_type != "If":
            continue
        condition = producers.get(node.input[0])
        if condition is None or condition.op_type != "Equal" or "sr" not in condition.input:
            continue
        other = [name for name in condition.input if name != "sr"][0]
        constant = producers.get(other)
        if constant is None or constant.op_type != "Constant":
            continue
        if int(numpy_helper.to_array(constant.attribute[0].t)) != SAMPLE_RATE_HZ:
            continue
        return {a.name: a.g for a in node.attribute}["then_branch"]
    fail("no If(sr == 16000) node found")


class ConstantEvaluator:
    """Evaluates the constant-only subexpressions (Slice, Concat, Unsqueeze, Squeeze, Identity) of a branch."""

    def __init__(self, branch):
        self.producers = {}
        self.values = {}
        for node in walk_nodes(branch):
            for out in node.output:
                self.producers[out] = node
            if node.op_type == "Constant":
                self.values[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)

    def value(self, name):
        if name in self.values:
            return self.values[name]
        node = self.producers.get(name)
        if node is None:
            fail("cannot evaluate " + name)
        args = [self.value(i) if i else None for i in node.input]
        attrs = attribute_values(node)
        if node.op_type == "Slice":
            data, starts, ends = args[0], args[1], args[2]
            axes = args[3] if len(args) > 3 and args[3] is not None else range(len(starts))
            steps = args[4] if len(args) > 4 and args[4] is not None else [1] * len(starts)
            index = [slice(None)] * data.ndim
            for s, e, a, st in zip(starts, ends, axes, steps):
                index[int(a)] = slice(int(s), int(e), int(st))
            result = data[tuple(index)]
        elif node.op_type == "Concat":
            result = np.concatenate(args, axis=attrs["axis"])
        elif node.op_type == "Unsqueeze":
            result = np.expand_dims(args[0], tuple(int(a) for a in args[1]))
        elif node.op_type == "Squeeze":
            result = np.squeeze(args[0], tuple(int(a) for a in args[1]))
        elif node.op_type == "Identity":
            result = args[0]
        else:
            fail("unexpected node on a weight path: " + node.op_type)
        self.values[name] = result
        return result


def stored_constants(branch):
    """Constants of the branch keyed by their name after the inlining prefix."""
    constants = {}
    for node in branch.node:
        if node.op_type == "Constant":
            short = node.output[0].split("Inline_0__")[-1]
            constants[short] = numpy_helper.to_array(node.attribute[0].t)
    return constants


def check_convolutions(branch):
    convs = [node for node in walk_nodes(branch) if node.op_type == "Conv"]
    found = []
    for node in convs:
        attrs = attribute_values(node)
        found.append((attrs["kernel_shape"][0], attrs["strides"][0], tuple(attrs.get("pads", [0, 0]))))
    if found != EXPECTED_CONVS:
        fail("unexpected convolutions in the 16 kHz branch: %s" % found)


def to_our_gate_order(onnx_rows):
    """[4H, ...] in ONNX gate order to [4H, ...] in our gate order."""
    blocks = [onnx_rows[b * HIDDEN:(b + 1) * HIDDEN] for b in ONNX_BLOCK_OF_OURS]
    return np.concatenate(blocks, axis=0)


def lstm_tensors(branch):
    """The LSTM weights in our gate order. The graph holds one LSTM node per way the state arrives
    (given or not); every one of them must use the same weights."""
    lstms = [node for node in walk_nodes(branch) if node.op_type == "LSTM"]
    if not lstms:
        fail("no LSTM node in the 16 kHz branch")
    evaluator = ConstantEvaluator(branch)
    result = None
    for lstm in lstms:
        attrs = attribute_values(lstm)
        if attrs.get("hidden_size") != HIDDEN or attrs.get("direction", b"forward") != b"forward":
            fail("unexpected LSTM attributes: %s" % attrs)
        if "activations" in attrs or "clip" in attrs or attrs.get("input_forget", 0) != 0:
            fail("LSTM with non-default activations, clip or coupled gates")
        w = evaluator.value(lstm.input[1])[0]  # [4H, input]
        r = evaluator.value(lstm.input[2])[0]  # [4H, H]
        b = evaluator.value(lstm.input[3])[0]  # [8H]: input-side then recurrent biases
        tensors = {
            "lstm_cell.weight_ih": to_our_gate_order(w),
            "lstm_cell.weight_hh": to_our_gate_order(r),
            "lstm_cell.bias_ih": to_our_gate_order(b[: 4 * HIDDEN]),
            "lstm_cell.bias_hh": to_our_gate_order(b[4 * HIDDEN:]),
        }
        if result is not None and any(not np.array_equal(result[k], tensors[k]) for k in tensors):
            fail("the LSTM nodes of the 16 kHz branch use different weights")
        result = tensors
    return result


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model = onnx.load(sys.argv[1])
    branch = sixteen_khz_branch(model)
    check_convolutions(branch)
    constants = stored_constants(branch)
    tensors = {}
    for stored, ours, shape in DIRECT_TENSORS:
        if stored not in constants:
            fail("missing constant " + stored)
        if constants[stored].shape != shape:
            fail("%s has shape %s, expected %s" % (stored, constants[stored].shape, shape))
        tensors[ours] = constants[stored].astype(np.float32)
    tensors.update(lstm_tensors(branch))
    write_safetensors(sys.argv[2], tensors, {"source": "silero_vad_v5.onnx, 16 kHz branch"})


if __name__ == "__main__":
    main()
