#!/usr/bin/python3
"""Makes the diarization test fixtures in OUTDIR:

segmentation.onnx     a tiny pyannote-style segmentation model: 20 ms frames
                      whose energy passes a threshold are speaker 1
segmentation-8k.onnx  the same, declaring 8 kHz audio
embedding.onnx        a tiny NeMo-style embedding model: the mean of the 80
                      filter-bank bins over time, minus its own mean
dialog.f32            16 kHz mono float32 samples: two espeak-ng voices taking
                      turns, with a pause between turns
dialog.turns          one line per turn: start and end in seconds, voice

Runs with Debian's python3-onnx and python3-numpy; needs espeak-ng and sox.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 16000


def with_metadata(model, values):
    for key, value in values.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    return model


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def segmentation_model(sample_rate):
    # (N, 1, 16000) -> (N, 50, 320) frames -> mean energy (N, 50, 1) ->
    # powerset logits (N, 50, 4): class 0 (nobody) holds a constant, class 1
    # (the first speaker) grows with the energy, classes 2 and 3 never win.
    threshold = 1e-4
    scale = 1e4
    weight = np.array([[0.0, scale, 0.0, 0.0]], dtype=np.float32)
    bias = np.array([threshold * scale, 0.0, -1e4, -1e4], dtype=np.float32)
    nodes = [
        helper.make_node("Reshape", ["x", "frames_shape"], ["frames"]),
        helper.make_node("Mul", ["frames", "frames"], ["squared"]),
        helper.make_node("ReduceMean", ["squared"], ["energy"], axes=[2], keepdims=1),
        helper.make_node("MatMul", ["energy", "weight"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, 16000])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 50, 4])],
        [
            numpy_helper.from_array(np.array([-1, 50, 320], dtype=np.int64), "frames_shape"),
            numpy_helper.from_array(weight, "weight"),
            numpy_helper.from_array(bias, "bias"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return with_metadata(model, {
        "sample_rate": sample_rate,
        "window_size": 16000,
        "receptive_field_size": 320,
        "receptive_field_shift": 320,
        "num_speakers": 2,
        "powerset_max_classes": 2,
        "num_classes": 4,
    })


def embedding_model():
    # x (1, 80, T) filter-bank frames -> their mean over time (1, 80), centred.
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[2], keepdims=0),
        helper.make_node("ReduceMean", ["mean"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["mean", "level"], ["emb"]),
        helper.make_node("Identity", ["emb"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-embedding",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 80, "T"]),
            helper.make_tensor_value_info("x_lens", TensorProto.INT64, [1]),
        ],
        [
            helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 80]),
            helper.make_tensor_value_info("emb", TensorProto.FLOAT, [1, 80]),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return with_metadata(model, {
        "framework": "nemo",
        "output_dim": 80,
        "feat_dim": 80,
        "sample_rate": RATE,
        "window_size_ms": 25,
        "window_stride_ms": 10,
        "language": "english",
        "window_type": "hann",
    })


TURNS = [
    ("en-us", "Good morning everyone, shall we start with the budget report today?"),
    ("en-us+f3", "Yes, the numbers for the third quarter are ready for review now."),
    ("en-us", "Thank you, please share the summary with the whole team this afternoon."),
    ("en-us+f3", "I will send it after lunch together with the updated schedule."),
]
PAUSE_SECONDS = 1.0


def speak(voice, text, folder):
    spoken = os.path.join(folder, "spoken.wav")
    raw = os.path.join(folder, "spoken.f32")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", spoken, text], check=True)
    subprocess.run(["sox", spoken, "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw],
                   check=True)
    return np.fromfile(raw, dtype=np.float32)


def dialog(outdir):
    samples = [np.zeros(int(PAUSE_SECONDS * RATE), dtype=np.float32)]
    position = PAUSE_SECONDS
    lines = []
    with tempfile.TemporaryDirectory() as folder:
        for voice, text in TURNS:
            turn = speak(voice, text, folder)
            samples.append(turn)
            lines.append(f"{position:.3f} {position + len(turn) / RATE:.3f} {voice}\n")
            position += len(turn) / RATE
            samples.append(np.zeros(int(PAUSE_SECONDS * RATE), dtype=np.float32))
            position += PAUSE_SECONDS
    np.concatenate(samples).astype("<f4").tofile(os.path.join(outdir, "dialog.f32"))
    with open(os.path.join(outdir, "dialog.turns"), "w") as out:
        out.writelines(lines)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    save(segmentation_model(RATE), os.path.join(outdir, "segmentation.onnx"))
    save(segmentation_model(8000), os.path.join(outdir, "segmentation-8k.onnx"))
    save(embedding_model(), os.path.join(outdir, "embedding.onnx"))
    dialog(outdir)


if __name__ == "__main__":
    main()
