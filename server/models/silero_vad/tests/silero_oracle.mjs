// Runs the original Silero VAD ONNX file with onnxruntime-node over 16 kHz mono float32 recordings,
// window by window exactly as the detector is meant to be fed: 512 new samples behind the last 64 of
// the previous window (zeros before the first), the last window zero-padded, state carried along.
//
// Usage: node silero_oracle.mjs <node_modules folder holding onnxruntime-node> <model.onnx> <threads>
//            <repeats> <in.f32> <out.f32> [<in.f32> <out.f32> ...]
// Writes one float32 probability per window to each out file and one JSON line of timing per input
// (the median over `repeats` whole passes) to standard output.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [ortRoot, modelPath, threadText, repeatText, ...files] = process.argv.slice(2);
if (!ortRoot || !modelPath || files.length === 0 || files.length % 2 !== 0) {
  console.error('usage: silero_oracle.mjs <node_modules> <model.onnx> <threads> <repeats> <in.f32> <out.f32>...');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(ortRoot), 'noop.js'));
const ort = require('onnxruntime-node');

const WINDOW = 512;
const CONTEXT = 64;
const threads = Number(threadText);
const repeats = Math.max(1, Number(repeatText));

const session = await ort.InferenceSession.create(modelPath, {
  intraOpNumThreads: threads,
  interOpNumThreads: 1,
  executionMode: 'sequential',
});
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

async function score(samples) {
  const windows = Math.ceil(samples.length / WINDOW);
  const probabilities = new Float32Array(windows);
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  let context = new Float32Array(CONTEXT);
  const started = process.hrtime.bigint();
  for (let w = 0; w < windows; ++w) {
    const input = new Float32Array(CONTEXT + WINDOW);
    input.set(context, 0);
    input.set(samples.subarray(w * WINDOW, Math.min(samples.length, (w + 1) * WINDOW)), CONTEXT);
    const out = await session.run({ input: new ort.Tensor('float32', input, [1, CONTEXT + WINDOW]), state, sr });
    probabilities[w] = out.output.data[0];
    state = out.stateN;
    context = input.slice(WINDOW, WINDOW + CONTEXT);
  }
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { probabilities, ms };
}

for (let i = 0; i < files.length; i += 2) {
  const bytes = readFileSync(files[i]);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const times = [];
  let probabilities;
  for (let r = 0; r < repeats; ++r) {
    const result = await score(samples);
    probabilities = result.probabilities;
    times.push(result.ms);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  writeFileSync(files[i + 1], Buffer.from(probabilities.buffer));
  console.log(JSON.stringify({ input: files[i], windows: probabilities.length, total_ms: median,
                               ms_per_chunk: median / Math.max(1, probabilities.length) }));
}
