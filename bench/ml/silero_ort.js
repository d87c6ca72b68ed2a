// Times ONNX Runtime (npm onnxruntime-node, one intra-op thread) on the Silero VAD v5
// model: one 576-sample window with state, as SileroVad_benchmark.cpp does. Prints
// microseconds per window. Used by silero_vs_ort.sh.
const ort = require('onnxruntime-node');

async function main() {
  const session = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1, interOpNumThreads: 1});
  const window = new Float32Array(576);
  for (let i = 0; i < 576; i++) window[i] = Math.fround(0.1 * Math.sin(0.07 * i));
  const input = new ort.Tensor('float32', window, [1, 576]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
  const step = async () => { state = (await session.run({input, state, sr})).stateN; };
  for (let i = 0; i < 500; i++) await step();
  const runs = 5000;
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await step();
  const micros = Number(process.hrtime.bigint() - start) / 1000 / runs;
  console.log(micros.toFixed(2));
}

main();
