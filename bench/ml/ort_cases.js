// ONNX Runtime (npm onnxruntime-node) on the graphs written by ml_benchmark_graphs, with
// the same fixed inputs as ml_vs_ort_benchmark. Used by ml_vs_ort.sh.
//
//   node ort_cases.js time <graphs folder> <graph> <threads> <seconds>
//     prints the mean, median and 90th percentile microseconds of one run over at least
//     <seconds> (after warming up)
//   node ort_cases.js check <graphs folder> <folder of ml_vs_ort_benchmark --dump_outputs>
//     runs every graph once and prints, per output, the largest absolute difference from
//     the runtime's output and the largest absolute value of ONNX Runtime's
//
// Sessions as a user's application makes them: every graph optimisation, `threads`
// intra-op threads, one inter-op thread, sequential execution.
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

function readManifest(folder) {
  const graphs = [];
  for (const line of fs.readFileSync(path.join(folder, 'graphs.txt'), 'utf8').split('\n')) {
    const words = line.trim().split(/\s+/);
    if (words[0] === 'graph') {
      graphs.push({name: words[1], file: path.join(folder, words[2]), threads: words[3].split(',').map(Number), inputs: []});
    } else if (words[0] === 'input') {
      const dims = words[4] === '-' ? [] : words[4].split(',').map(Number);
      graphs[graphs.length - 1].inputs.push({name: words[2], type: words[3], dims, file: path.join(folder, words[5])});
    }
  }
  return graphs;
}

function readInputs(graph) {
  const feeds = {};
  for (const input of graph.inputs) {
    const bytes = fs.readFileSync(input.file);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const data = input.type === 'int64' ? new BigInt64Array(buffer) : new Float32Array(buffer);
    feeds[input.name] = new ort.Tensor(input.type, data, input.dims);
  }
  return feeds;
}

function openSession(graph, threads) {
  return ort.InferenceSession.create(graph.file, {
    graphOptimizationLevel: 'all',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
}

async function time(folder, name, threads, seconds) {
  const graph = readManifest(folder).find((g) => g.name === name);
  if (!graph) throw new Error(`no graph ${name} in ${folder}`);
  const session = await openSession(graph, threads);
  const feeds = readInputs(graph);
  const warm = process.hrtime.bigint();
  for (let i = 0; i < 3 || Number(process.hrtime.bigint() - warm) < 0.2e9; i++) await session.run(feeds);
  const calls = [];
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (calls.length < 3 || elapsed < seconds * 1e9) {
    const call = process.hrtime.bigint();
    await session.run(feeds);
    const now = process.hrtime.bigint();
    calls.push(Number(now - call) / 1000);
    elapsed = Number(now - start);
  }
  calls.sort((a, b) => a - b);
  const at = (fraction) => calls[Math.round(fraction * (calls.length - 1))];
  console.log(`${(elapsed / 1000 / calls.length).toFixed(2)} ${at(0.5).toFixed(2)} ${at(0.9).toFixed(2)}`);
}

async function check(folder, ours) {
  for (const graph of readManifest(folder)) {
    const session = await openSession(graph, 1);
    const results = await session.run(readInputs(graph));
    for (const [name, tensor] of Object.entries(results)) {
      const file = path.join(ours, `${graph.name}.${name}.bin`);
      if (!fs.existsSync(file)) {
        console.log(`${graph.name} ${name} missing`);
        continue;
      }
      const bytes = fs.readFileSync(file);
      const mine = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
      if (mine.length !== tensor.data.length) {
        console.log(`${graph.name} ${name} size ${mine.length} vs ${tensor.data.length}`);
        continue;
      }
      let difference = 0;
      let largest = 0;
      for (let i = 0; i < mine.length; i++) {
        const theirs = Number(tensor.data[i]);
        difference = Math.max(difference, Math.abs(mine[i] - theirs));
        largest = Math.max(largest, Math.abs(theirs));
      }
      console.log(`${graph.name} ${name} ${difference.toExponential(2)} ${largest.toExponential(2)}`);
    }
  }
}

const [mode, ...args] = process.argv.slice(2);
const done = mode === 'time' ? time(args[0], args[1], Number(args[2]), Number(args[3]))
  : mode === 'check' ? check(args[0], args[1])
  : Promise.reject(new Error('usage: node ort_cases.js time <folder> <graph> <threads> <seconds> | check <folder> <ours>'));
done.catch((e) => {
  console.error(e.message || e);
  process.exit(1);
});
