// Writes silero_vad_v5_reference.txt: the voice-activity model's outputs from ONNX
// Runtime for a deterministic speech-like signal, to compare the runtime against: at
// 16 kHz (300 windows of 64 + 512 samples) and at 8 kHz (100 windows of 32 + 256
// samples of the same signal taking every other sample), state carried across windows.
//
// Made once with (onnxruntime-node installed outside the repository):
//   mkdir -p /tmp/voxl-ort && cd /tmp/voxl-ort && npm init -y && npm install --ignore-scripts onnxruntime-node@1.31.1
//   NODE_PATH=/tmp/voxl-ort/node_modules node platform/ml/testdata/silero_reference.js \
//     $VOXL_CACHE_DIR/models/silero_vad_v5.onnx > platform/ml/testdata/silero_vad_v5_reference.txt
//
// The signal (SileroReference_test.cpp generates the same one): 16 kHz; 0.8 s of a
// voiced sound (8 harmonics of a gliding pitch under a 4 Hz syllable envelope)
// alternating with 0.8 s of silence; low noise from a 32-bit LCG throughout. Windows
// are 64 samples of context (the previous window's last 64; zeros at first) + 512 new.

const ort = require('onnxruntime-node');

const kWindows = 300, kNew = 512, kContext = 64, kRate = 16000;

function signal(count) {
  const x = new Float32Array(count);
  let seed = 12345 >>> 0;
  for (let n = 0; n < count; n++) {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    const noise = (seed / 4294967296) * 2 - 1;
    const t = n / kRate;
    const speaking = Math.floor(t / 0.8) % 2 === 0;
    const phase = 2 * Math.PI * 120 * t + 60 * Math.sin(Math.PI * t);
    let voice = 0;
    for (let k = 1; k <= 8; k++) voice += Math.sin(k * phase) / k;
    const envelope = speaking ? 0.5 * (1 - Math.cos(2 * Math.PI * 4 * t)) : 0;
    x[n] = Math.fround(0.3 * envelope * voice + 0.01 * noise);
  }
  return x;
}

// Runs `windows` windows of `context` + `fresh` samples of x at rate `rate`.
async function run(session, x, windows, context, fresh, rate, tag, lines) {
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([BigInt(rate)]), []);
  for (let w = 0; w < windows; w++) {
    const window = new Float32Array(context + fresh);
    for (let i = 0; i < context + fresh; i++) {
      const n = w * fresh - context + i;
      window[i] = n >= 0 ? x[n] : 0;
    }
    const out = await session.run({input: new ort.Tensor('float32', window, [1, context + fresh]), state, sr});
    state = out.stateN;
    lines.push(tag + ' ' + out.output.data[0].toPrecision(9));
  }
  return state;
}

async function main() {
  const session = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1});
  const x = signal(kWindows * kNew);
  const lines = [];
  const state = await run(session, x, kWindows, kContext, kNew, 16000, 'p', lines);
  for (const v of state.data) lines.push('s ' + v.toPrecision(9));
  const half = x.filter((_, n) => n % 2 === 0);
  await run(session, half, 100, 32, 256, 8000, 'q', lines);
  process.stdout.write('# ' + kWindows + ' window probabilities at 16 kHz (p), the final state [2,1,128] (s), ' +
                       '100 window probabilities at 8 kHz (q)\n');
  process.stdout.write(lines.join('\n') + '\n');
}

main();
