#!/usr/bin/python3
"""Writes the ONNX models and tokenizer files that the embedding tests and benchmarks run.

  make_embedding_models.py tiny OUT   two small model folders, OUT/wordpiece and OUT/unigram
  make_embedding_models.py bench OUT  a BERT-small-like model and a MatMul probe, in OUT

The tiny models have the inputs and output of the real catalogued models (int64 input_ids and
attention_mask, token_type_ids only in the WordPiece one; float last_hidden_state
[batch, tokens, dims]) and a graph whose token states depend on the token and its position:

  x[b, t]     = E[ids[b, t]] + P[t] (+ T[token_type_ids[b, t]])
  c[b]        = sum over t of attention_mask[b, t] * x[b, t]
  state[b, t] = tanh(x[b, t] @ W + c[b] @ U + B)

so every state, the first token's too, depends on the whole text, padding changes no state of a
real token, and padded positions hold states of their own that a correct mean leaves out.
Each folder also gets weights.json with E, P, T, W, U, B and the vocabulary, so a test can compute
the expected vectors on its own. Everything is deterministic (fixed seeds).

The bench model is an encoder of LAYERS layers of HIDDEN width (self-attention with HEADS heads and
a feed-forward block of INTERMEDIATE width, as the small BERT models have) over a VOCAB-token
embedding; shape.json gives these numbers so the benchmark can count the FLOPs. probe.onnx is one
MatMul of the model's largest shape, [rows, HIDDEN] x [HIDDEN, INTERMEDIATE].
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
MAX_POSITIONS = 512
TINY_DIMS = 16

WORDS = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "a", "pdf", "reader", "reads",
         "pages", "question", "answer", "about", "local", "model", "text", "is", "of", "and", "to", "in"]


def save_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)


def save_model(path, nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, "encoder", inputs, outputs, initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="quorel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def int64_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "tokens"])


def hidden_output(dims):
    return helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", dims])


def position_nodes(prefix="pos"):
    """Nodes that gather P[0..tokens) into '<prefix>_states' [tokens, dims]."""
    return [
        helper.make_node("Shape", ["input_ids"], [f"{prefix}_shape"]),
        helper.make_node("Gather", [f"{prefix}_shape", "one"], [f"{prefix}_count"], axis=0),
        helper.make_node("Range", ["zero", f"{prefix}_count", "one"], [f"{prefix}_range"]),
        helper.make_node("Gather", ["P", f"{prefix}_range"], [f"{prefix}_states"], axis=0),
    ]


def scalar_constants():
    return [numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"),
            numpy_helper.from_array(np.array(1, dtype=np.int64), "one")]


def tiny_model(folder, vocab_size, with_token_types, seed):
    rng = np.random.RandomState(seed)
    weights = {
        "E": rng.uniform(-1, 1, (vocab_size, TINY_DIMS)).astype(np.float32),
        "P": rng.uniform(-0.5, 0.5, (MAX_POSITIONS, TINY_DIMS)).astype(np.float32),
        "W": rng.uniform(-0.6, 0.6, (TINY_DIMS, TINY_DIMS)).astype(np.float32),
        "U": rng.uniform(-0.1, 0.1, (TINY_DIMS, TINY_DIMS)).astype(np.float32),
        "B": rng.uniform(-0.2, 0.2, (TINY_DIMS,)).astype(np.float32),
    }
    if with_token_types:
        weights["T"] = rng.uniform(-0.3, 0.3, (2, TINY_DIMS)).astype(np.float32)

    nodes = [helper.make_node("Gather", ["E", "input_ids"], ["words"], axis=0)] + position_nodes()
    nodes.append(helper.make_node("Add", ["words", "pos_states"], ["with_positions"]))
    summed = "with_positions"
    inputs = [int64_input("input_ids"), int64_input("attention_mask")]
    if with_token_types:
        inputs.append(int64_input("token_type_ids"))
        nodes.append(helper.make_node("Gather", ["T", "token_type_ids"], ["types"], axis=0))
        nodes.append(helper.make_node("Add", [summed, "types"], ["with_types"]))
        summed = "with_types"
    nodes += [
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
        helper.make_node("Mul", [summed, "mask_3d"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "one_axis"], ["context"], keepdims=1),
        helper.make_node("MatMul", ["context", "U"], ["context_projected"]),
        helper.make_node("MatMul", [summed, "W"], ["projected"]),
        helper.make_node("Add", ["projected", "context_projected"], ["mixed"]),
        helper.make_node("Add", ["mixed", "B"], ["biased"]),
        helper.make_node("Tanh", ["biased"], ["last_hidden_state"]),
    ]
    initializers = [numpy_helper.from_array(value, name) for name, value in weights.items()] + scalar_constants()
    initializers += [numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis"),
                     numpy_helper.from_array(np.array([1], dtype=np.int64), "one_axis")]
    save_model(os.path.join(folder, "model.onnx"), nodes, inputs, [hidden_output(TINY_DIMS)], initializers)
    return weights


def write_weights(folder, weights, vocab):
    value = {name: array.tolist() for name, array in weights.items()}
    value["vocab"] = vocab
    save_json(os.path.join(folder, "weights.json"), value)


def wordpiece_folder(folder):
    os.makedirs(folder, exist_ok=True)
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    tokens = specials + WORDS + ["##s", "##er", "##ing"]
    vocab = {token: i for i, token in enumerate(tokens)}
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in specials],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]}},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }
    save_json(os.path.join(folder, "tokenizer.json"), tokenizer)
    save_json(os.path.join(folder, "config.json"),
              {"model_type": "bert", "hidden_size": TINY_DIMS, "max_position_embeddings": MAX_POSITIONS,
               "pad_token_id": 0, "type_vocab_size": 2, "vocab_size": len(vocab)})
    save_json(os.path.join(folder, "tokenizer_config.json"),
              {"do_lower_case": True, "model_max_length": MAX_POSITIONS, "pad_token": "[PAD]",
               "cls_token": "[CLS]", "sep_token": "[SEP]", "unk_token": "[UNK]", "mask_token": "[MASK]",
               "tokenizer_class": "BertTokenizer"})
    save_json(os.path.join(folder, "special_tokens_map.json"),
              {"cls_token": "[CLS]", "mask_token": "[MASK]", "pad_token": "[PAD]", "sep_token": "[SEP]",
               "unk_token": "[UNK]"})
    write_weights(folder, tiny_model(folder, len(vocab), with_token_types=True, seed=11), vocab)


def unigram_folder(folder):
    os.makedirs(folder, exist_ok=True)
    specials = ["<s>", "<pad>", "</s>", "<unk>"]
    pieces = [[t, 0.0] for t in specials] + [["\u2581" + w, -2.0 - i * 0.1] for i, w in enumerate(WORDS)]
    pieces += [["\u2581", -3.0], ["s", -4.0], ["e", -4.5], ["r", -4.5], ["a", -4.5], ["d", -4.5]]
    vocab = {piece: i for i, (piece, _) in enumerate(pieces)}
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in specials],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [vocab["<s>"]], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [vocab["</s>"]], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": vocab["<unk>"], "vocab": pieces, "byte_fallback": False},
    }
    save_json(os.path.join(folder, "tokenizer.json"), tokenizer)
    save_json(os.path.join(folder, "config.json"),
              {"model_type": "xlm-roberta", "hidden_size": TINY_DIMS, "max_position_embeddings": MAX_POSITIONS,
               "pad_token_id": vocab["<pad>"], "vocab_size": len(vocab)})
    save_json(os.path.join(folder, "tokenizer_config.json"),
              {"model_max_length": MAX_POSITIONS, "bos_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>",
               "unk_token": "<unk>", "tokenizer_class": "XLMRobertaTokenizer"})
    save_json(os.path.join(folder, "special_tokens_map.json"),
              {"bos_token": "<s>", "cls_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>",
               "sep_token": "</s>", "unk_token": "<unk>"})
    write_weights(folder, tiny_model(folder, len(vocab), with_token_types=False, seed=23), vocab)


def bench_models(folder, vocab=30522, layers=4, hidden=384, heads=12, intermediate=1536):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.RandomState(5)
    head_dims = hidden // heads

    def weight(name, *shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(np.float32), name)

    def ones(name, size):
        return numpy_helper.from_array(np.ones(size, dtype=np.float32), name)

    def zeros(name, size):
        return numpy_helper.from_array(np.zeros(size, dtype=np.float32), name)

    init = [weight("E", vocab, hidden), weight("P", MAX_POSITIONS, hidden), weight("T", 2, hidden),
            ones("ln_in_g", hidden), zeros("ln_in_b", hidden)] + scalar_constants()
    init += [numpy_helper.from_array(np.array([0, 0, heads, head_dims], dtype=np.int64), "split_heads"),
             numpy_helper.from_array(np.array([0, 0, hidden], dtype=np.int64), "merge_heads"),
             numpy_helper.from_array(np.array(1.0 / np.sqrt(head_dims), dtype=np.float32), "scale"),
             numpy_helper.from_array(np.array(-10000.0, dtype=np.float32), "masked"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one_f"),
             numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "mask_axes")]
    nodes = [helper.make_node("Gather", ["E", "input_ids"], ["words"], axis=0),
             helper.make_node("Gather", ["T", "token_type_ids"], ["types"], axis=0)] + position_nodes()
    nodes += [helper.make_node("Add", ["words", "pos_states"], ["e1"]),
              helper.make_node("Add", ["e1", "types"], ["e2"]),
              helper.make_node("LayerNormalization", ["e2", "ln_in_g", "ln_in_b"], ["x0"], axis=-1, epsilon=1e-12),
              # Padding gets a large negative score before the softmax: [batch, 1, 1, tokens].
              helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
              helper.make_node("Sub", ["one_f", "mask_f"], ["inverted"]),
              helper.make_node("Mul", ["inverted", "masked"], ["bias_2d"]),
              helper.make_node("Unsqueeze", ["bias_2d", "mask_axes"], ["mask_bias"])]
    x = "x0"
    for layer in range(layers):
        p = f"l{layer}_"
        for name in ("q", "k", "v", "o"):
            init += [weight(p + "w" + name, hidden, hidden), zeros(p + "b" + name, hidden)]
        init += [weight(p + "w1", hidden, intermediate), zeros(p + "b1", intermediate),
                 weight(p + "w2", intermediate, hidden), zeros(p + "b2", hidden),
                 ones(p + "ln1_g", hidden), zeros(p + "ln1_b", hidden),
                 ones(p + "ln2_g", hidden), zeros(p + "ln2_b", hidden)]
        for name in ("q", "k", "v"):
            nodes += [helper.make_node("MatMul", [x, p + "w" + name], [p + name + "_mm"]),
                      helper.make_node("Add", [p + name + "_mm", p + "b" + name], [p + name]),
                      helper.make_node("Reshape", [p + name, "split_heads"], [p + name + "_heads"])]
        nodes += [
            helper.make_node("Transpose", [p + "q_heads"], [p + "qt"], perm=[0, 2, 1, 3]),
            helper.make_node("Transpose", [p + "k_heads"], [p + "kt"], perm=[0, 2, 3, 1]),
            helper.make_node("Transpose", [p + "v_heads"], [p + "vt"], perm=[0, 2, 1, 3]),
            helper.make_node("MatMul", [p + "qt", p + "kt"], [p + "scores_raw"]),
            helper.make_node("Mul", [p + "scores_raw", "scale"], [p + "scores_scaled"]),
            helper.make_node("Add", [p + "scores_scaled", "mask_bias"], [p + "scores"]),
            helper.make_node("Softmax", [p + "scores"], [p + "probs"], axis=-1),
            helper.make_node("MatMul", [p + "probs", p + "vt"], [p + "context_heads"]),
            helper.make_node("Transpose", [p + "context_heads"], [p + "context_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "context_t", "merge_heads"], [p + "context"]),
            helper.make_node("MatMul", [p + "context", p + "wo"], [p + "o_mm"]),
            helper.make_node("Add", [p + "o_mm", p + "bo"], [p + "attended"]),
            helper.make_node("Add", [x, p + "attended"], [p + "residual1"]),
            helper.make_node("LayerNormalization", [p + "residual1", p + "ln1_g", p + "ln1_b"], [p + "h1"],
                             axis=-1, epsilon=1e-12),
            helper.make_node("MatMul", [p + "h1", p + "w1"], [p + "ff_mm"]),
            helper.make_node("Add", [p + "ff_mm", p + "b1"], [p + "ff_pre"]),
            helper.make_node("Relu", [p + "ff_pre"], [p + "ff"]),
            helper.make_node("MatMul", [p + "ff", p + "w2"], [p + "ff2_mm"]),
            helper.make_node("Add", [p + "ff2_mm", p + "b2"], [p + "ff_out"]),
            helper.make_node("Add", [p + "h1", p + "ff_out"], [p + "residual2"]),
        ]
        out = "last_hidden_state" if layer == layers - 1 else p + "out"
        nodes.append(helper.make_node("LayerNormalization", [p + "residual2", p + "ln2_g", p + "ln2_b"], [out],
                                      axis=-1, epsilon=1e-12))
        x = out
    inputs = [int64_input("input_ids"), int64_input("attention_mask"), int64_input("token_type_ids")]
    save_model(os.path.join(folder, "model.onnx"), nodes, inputs, [hidden_output(hidden)], init)

    probe_in = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["rows", hidden])
    probe_out = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["rows", intermediate])
    save_model(os.path.join(folder, "probe.onnx"), [helper.make_node("MatMul", ["x", "W"], ["y"])], [probe_in],
               [probe_out], [weight("W", hidden, intermediate)])
    save_json(os.path.join(folder, "shape.json"),
              {"vocab": vocab, "layers": layers, "hidden": hidden, "heads": heads, "intermediate": intermediate})


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tiny", "bench"):
        sys.exit(__doc__)
    out = sys.argv[2]
    if sys.argv[1] == "tiny":
        wordpiece_folder(os.path.join(out, "wordpiece"))
        unigram_folder(os.path.join(out, "unigram"))
    else:
        bench_models(out)


if __name__ == "__main__":
    main()
