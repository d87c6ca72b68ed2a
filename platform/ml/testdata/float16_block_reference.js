// ONNX Runtime's output for the graph float16_block.py writes, on the input x[i] = sin(0.37 i) (rounded to
// float16), one value per line: the reference of Float16Reference_test.cpp.
//   /usr/bin/python3 float16_block.py float16_block.onnx
//   NODE_PATH=/path/to/node_modules node float16_block_reference.js float16_block.onnx > float16_block_reference.txt
// (onnxruntime-node installed outside the repository with `npm install --ignore-scripts onnxruntime-node`)
const ort = require('onnxruntime-node');

function toHalf(value) {
  const f = new Float32Array([value]);
  const u = new Uint32Array(f.buffer)[0];
  const sign = (u >>> 16) & 0x8000;
  let exp = ((u >>> 23) & 0xff) - 127 + 15;
  let mant = u & 0x7fffff;
  if (exp <= 0) {  // subnormal (the inputs here are not)
    mant = (mant | 0x800000) >>> (1 - exp);
    return sign | Math.round(mant / 8192);
  }
  let half = sign | (exp << 10) | (mant >>> 13);
  const rest = mant & 0x1fff;
  if (rest > 0x1000 || (rest === 0x1000 && (half & 1))) half += 1;  // round to nearest even
  return half;
}

function fromHalf(h) {
  const sign = h & 0x8000 ? -1 : 1, exp = (h >>> 10) & 0x1f, mant = h & 0x3ff;
  if (exp === 0) return sign * mant * Math.pow(2, -24);
  if (exp === 31) return mant ? NaN : sign * Infinity;
  return sign * (1 + mant / 1024) * Math.pow(2, exp - 15);
}

(async () => {
  const session = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1});
  const T = 32, D = 64;
  const x = new Uint16Array(T * D);
  for (let i = 0; i < x.length; ++i) x[i] = toHalf(Math.sin(0.37 * i));
  const out = await session.run({x: new ort.Tensor('float16', x, [1, T, D])});
  const y = out.y.data;
  const lines = [];
  for (let i = 0; i < y.length; ++i) lines.push(fromHalf(y[i]).toPrecision(8));
  console.log(lines.join('\n'));
})();
