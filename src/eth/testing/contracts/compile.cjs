// Compiles the test contracts with the Solidity compiler bundled in the pinned npm package
// (never one fetched at run time), importing OpenZeppelin from the same node_modules.
//   node compile.cjs <node_modules> <evm version> <output dir> <contract.sol>...
// For each contract it writes <Name>.abi.json, <Name>.bin (creation code, hex) and
// <Name>.methods.json (the compiler's method identifiers).
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, evmVersion, outDir, ...files] = process.argv.slice(2);
if (!modules || !evmVersion || !outDir || files.length === 0) {
  console.error('usage: compile.cjs <node_modules> <evm version> <output dir> <contract.sol>...');
  process.exit(2);
}
const solc = require(path.join(modules, 'solc'));

const sources = {};
for (const file of files) sources[path.basename(file)] = { content: fs.readFileSync(file, 'utf8') };
const input = {
  language: 'Solidity',
  sources,
  settings: {
    evmVersion,
    optimizer: { enabled: true, runs: 200 },
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.methodIdentifiers'] } },
  },
};
function findImports(name) {
  if (!name.startsWith('@openzeppelin/')) return { error: `import outside OpenZeppelin: ${name}` };
  try {
    return { contents: fs.readFileSync(path.join(modules, name), 'utf8') };
  } catch (e) {
    return { error: e.message };
  }
}

const output = JSON.parse(solc.compile(JSON.stringify(input), { import: findImports }));
let failed = false;
for (const e of output.errors || []) {
  if (e.severity === 'error') failed = true;
  console.error(e.formattedMessage || e.message);
}
if (failed) process.exit(1);

fs.mkdirSync(outDir, { recursive: true });
for (const file of Object.keys(sources)) {
  for (const [name, c] of Object.entries(output.contracts[file] || {})) {
    fs.writeFileSync(path.join(outDir, `${name}.abi.json`), JSON.stringify(c.abi, null, 2) + '\n');
    fs.writeFileSync(path.join(outDir, `${name}.bin`), '0x' + c.evm.bytecode.object + '\n');
    fs.writeFileSync(path.join(outDir, `${name}.methods.json`), JSON.stringify(c.evm.methodIdentifiers, null, 2) + '\n');
  }
}
console.log(`compiled ${Object.keys(sources).length} contract files with solc ${solc.version()} for ${evmVersion}`);
