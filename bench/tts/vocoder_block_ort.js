// Times ONNX Runtime (npm onnxruntime-node, one intra-op thread) on the vocoder-shaped
// block that tts_benchmark writes: x [1, 512, 80] as KokoroVocoderBlock_benchmark feeds it.
// Prints milliseconds per call. Used by kokoro_vs_ort.sh.
const ort = require('onnxruntime-node');

async function main() {
  const session = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1, interOpNumThreads: 1});
  const frames = 80;
  const data = new Float32Array(512 * frames);
  for (let i = 0; i < data.length; i++) data[i] = Math.fround(((i % 97) - 48) / 48);
  const x = new ort.Tensor('float32', data, [1, 512, frames]);
  for (let i = 0; i < 5; i++) await session.run({x});
  const runs = 40;
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await session.run({x});
  console.log((Number(process.hrtime.bigint() - start) / 1e6 / runs).toFixed(2));
}

main();
