// The imports quarvox.wasm asks for: a few system calls that the page's
// paths never make, each answering "not supported" (WASI's ENOSYS). Shared
// by the page and the audio worklet, so it uses nothing but WebAssembly.
export function stubImports(module) {
  const imports = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') continue;
    imports[from] ??= {};
    imports[from][name] = () => 52;
  }
  return imports;
}
