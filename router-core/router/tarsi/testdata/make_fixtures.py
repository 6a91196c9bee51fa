#!/usr/bin/python3
"""Writes the classifier test fixtures: small ONNX models that honour (or
deliberately break) the classifier's model contract, and a WordPiece
tokenizer definition with the four special tokens.

Run with Debian's python3-onnx:  /usr/bin/python3 make_fixtures.py
The outputs are committed; the tests never run this script.
"""

import json
import os
import re

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))

# Ids of the fixture tokenizer's special tokens.
PAD, UNK, CLS, SEP, MASK = 0, 1, 2, 3, 4

# Row 0 answers the task-kind question, row 1 the difficulty question.
KNOWN_LOGITS = [[0.5, 0.1, 2.0, -1.0, 0.3],
                [0.0, 1.0, 2.5, 1.5, -0.5]]


def inputs(qtype_type=TensorProto.INT64):
    return [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["B", "L"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["B", "L"]),
        helper.make_tensor_value_info("marker_pos", TensorProto.INT64, ["B", "M"]),
        helper.make_tensor_value_info("marker_mask", TensorProto.BOOL, ["B", "M"]),
        helper.make_tensor_value_info("qtype", qtype_type, ["B"]),
    ]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name))


def marker_nodes(table, heavy):
    """scores[b, j] = table[qtype[b], j] where marker j of row b points at a
    [MASK] token of a real (attended) position and its slot is real, else
    -100. A wrong marker position or mask therefore changes the answer."""
    nodes = [
        const("table", np.array(table, dtype=np.float32)),
        const("mask_id", np.array(MASK, dtype=np.int64)),
        const("miss", np.array(-100.0, dtype=np.float32)),
        helper.make_node("Gather", ["table", "qtype"], ["row_scores"], axis=0),
        helper.make_node("GatherElements", ["input_ids", "marker_pos"], ["at_marker"], axis=1),
        helper.make_node("GatherElements", ["attention_mask", "marker_pos"], ["attended_i"], axis=1),
        helper.make_node("Cast", ["attended_i"], ["attended"], to=TensorProto.BOOL),
        helper.make_node("Equal", ["at_marker", "mask_id"], ["is_mask"]),
        helper.make_node("And", ["is_mask", "marker_mask"], ["real_mask"]),
        helper.make_node("And", ["real_mask", "attended"], ["hit"]),
        helper.make_node("Where", ["hit", "row_scores", "miss"], ["scores"]),
    ]
    if heavy:
        # Input-dependent work that the optimiser cannot fold away, so an
        # inference takes long enough for two of them to overlap if unlocked.
        nodes += [
            helper.make_node("ReduceSum", ["attention_mask"], ["len_i"], keepdims=0),
            helper.make_node("Cast", ["len_i"], ["len_f"], to=TensorProto.FLOAT),
            # 1/384 keeps the repeated products near 1: no denormals, no overflow.
            const("square_shape", np.array([384, 384], dtype=np.int64)),
            helper.make_node("ConstantOfShape", ["square_shape"], ["square"],
                             value=numpy_helper.from_array(np.array([1 / 384], dtype=np.float32))),
            helper.make_node("Mul", ["square", "len_f"], ["m0"]),
        ]
        last = "m0"
        for i in range(60):
            nodes.append(helper.make_node("MatMul", [last, "square"], [f"m{i + 1}"]))
            last = f"m{i + 1}"
        nodes += [
            helper.make_node("ReduceSum", [last], ["heavy_sum"], keepdims=0),
            const("zero", np.array(0.0, dtype=np.float32)),
            helper.make_node("Mul", ["heavy_sum", "zero"], ["heavy_zero"]),
            helper.make_node("Add", ["scores", "heavy_zero"], ["scores_out"]),
        ]
        return nodes, "scores_out"
    return nodes, "scores"


def save(name, nodes, output_value, ins=None):
    graph = helper.make_graph(nodes, name, ins or inputs(), [output_value])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def scored_model(name, table=KNOWN_LOGITS, heavy=False, output="logits"):
    nodes, last = marker_nodes(table, heavy)
    nodes.append(helper.make_node("Identity", [last], [output]))
    save(name, nodes, helper.make_tensor_value_info(output, TensorProto.FLOAT, ["B", "M"]))


def main():
    scored_model("known_logits")
    scored_model("slow", heavy=True)
    scored_model("no_logits", output="scores_only")
    nan = float("nan")
    scored_model("nonfinite", table=[[1.0, float("inf"), 0.0, 0.0, 0.0],
                                      [nan, 0.0, 0.0, 0.0, 0.0]])

    # Only the first slot of each row: fewer values than the scoring reads.
    nodes, last = marker_nodes(KNOWN_LOGITS, False)
    nodes += [
        const("starts", np.array([0], dtype=np.int64)),
        const("ends", np.array([1], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", [last, "starts", "ends", "axes"], ["logits"]),
    ]
    save("short_logits", nodes, helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["B", 1]))

    nodes, last = marker_nodes(KNOWN_LOGITS, False)
    nodes.append(helper.make_node("Cast", [last], ["logits"], to=TensorProto.DOUBLE))
    save("double_logits", nodes,
         helper.make_tensor_value_info("logits", TensorProto.DOUBLE, ["B", "M"]))

    # Declares "qtype" as float: the runtime rejects the classifier's int64.
    nodes, last = marker_nodes(KNOWN_LOGITS, False)
    nodes[3] = helper.make_node("Cast", ["qtype"], ["qtype_i"], to=TensorProto.INT64)
    nodes.insert(4, helper.make_node("Gather", ["table", "qtype_i"], ["row_scores"], axis=0))
    nodes.append(helper.make_node("Identity", [last], ["logits"]))
    save("float_qtype", nodes, helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["B", "M"]),
         ins=inputs(TensorProto.FLOAT))

    write_tokenizers()


QUESTION_TEXT = """
choice score question what kind of task is the user asking an ai assistant to do
how difficult is this request for an ai assistant to answer well level
code programming debugging review writing scripts shell commands sql apis
math_reasoning math problems proofs logic puzzles step by quantitative reasoning
creative stories poems song lyrics roleplay jokes brainstorming names or ideas
summarize_extract summarizing extracting fields rewriting translating text provides
general factual questions explanations advice recommendations casual conversation
trivial simple moderate hard expert
write a python function that sorts list please tell me joke about cats
"""


def vocabulary():
    words = []
    for w in re.findall(r"[a-z_]+|[0-9]|[^\sa-z_0-9]", QUESTION_TEXT + " : , - ? . !"):
        if w not in words:
            words.append(w)
    return words


def tokenizer(specials):
    vocab = {}
    added = []
    for token in specials:
        vocab[token] = len(vocab)
        added.append({"id": vocab[token], "content": token, "single_word": False,
                      "lstrip": False, "rstrip": False, "normalized": False, "special": True})
    for w in vocabulary():
        vocab[w] = len(vocab)
    for suffix in ["##s", "##ing", "##ed", "##er"]:
        vocab[suffix] = len(vocab)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def write_json(name, value):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)
        f.write("\n")


def write_tokenizers():
    full = tokenizer(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])
    assert [full["model"]["vocab"][t] for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]] == \
        [PAD, UNK, CLS, SEP, MASK]
    write_json("tokenizer.json", full)
    write_json("tokenizer_no_pad.json", tokenizer(["[UNK]", "[CLS]", "[SEP]", "[MASK]"]))
    write_json("tokenizer_no_cls_mask.json", tokenizer(["[PAD]", "[UNK]", "[SEP]"]))


if __name__ == "__main__":
    main()
