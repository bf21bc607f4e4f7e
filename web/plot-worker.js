// The picture's render, off the page's thread: its own instance of
// quarvox.wasm draws the picture of a tone and render settings, so that an
// edit shows at once however long the render is.
//
// Messages in: module (the compiled WebAssembly.Module, first), then plot
// requests { id, hex, opts }. Messages out: { id, svg } or { id, error }.

import { Engine } from './engine.js';
import { stubImports } from './imports.js';

let ready = null;

self.onmessage = async (event) => {
  const message = event.data;
  if (message.module) {
    ready = WebAssembly.instantiate(message.module, stubImports(message.module)).then(
      (instance) => new Engine(instance));
    return;
  }
  const engine = await ready;
  try {
    engine.readBytes(message.hex);
    self.postMessage({ id: message.id, svg: engine.plot(message.opts) });
  } catch (error) {
    self.postMessage({ id: message.id, error: error.message });
  }
};
