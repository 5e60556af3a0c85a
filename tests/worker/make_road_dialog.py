#!/usr/bin/python3
"""Writes OUT: a two-voice espeak-ng dialog as 16 kHz mono float32 samples,
four turns with a second of silence around each. The two voices are pitched
far apart, so that they stay apart after the recording format's 24 kbit/s
Opus round trip. Needs espeak-ng and sox; plain Python otherwise.
"""
import os
import subprocess
import sys
import tempfile

RATE = 16000
SILENCE = b"\0" * (4 * RATE)  # one second of float32 zeros
VOICES = [("en-us", "20"), ("en-us+f3", "80")]
TURNS = [
    (0, "Good morning everyone, shall we start with the budget report today?"),
    (1, "Yes, the numbers for the third quarter are ready for review now."),
    (0, "Thank you, please share the summary with the whole team this afternoon."),
    (1, "I will send it after lunch together with the updated schedule."),
]


def speak(voice, pitch, text, folder):
    spoken = os.path.join(folder, "spoken.wav")
    raw = os.path.join(folder, "spoken.f32")
    subprocess.run(["espeak-ng", "-v", voice, "-p", pitch, "-s", "160", "-w", spoken, text], check=True)
    subprocess.run(["sox", spoken, "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b", "32",
                    "-L", "-t", "raw", raw], check=True)
    with open(raw, "rb") as f:
        return f.read()


def main():
    out = sys.argv[1]
    parts = [SILENCE]
    with tempfile.TemporaryDirectory() as folder:
        for who, text in TURNS:
            voice, pitch = VOICES[who]
            parts.append(speak(voice, pitch, text, folder))
            parts.append(SILENCE)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".new", "wb") as f:
        f.write(b"".join(parts))
    os.replace(out + ".new", out)


if __name__ == "__main__":
    main()
