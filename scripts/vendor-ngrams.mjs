// Writes the language detector's n-gram table as a module that parses it from one JSON string.
// The table ships as an object literal of 80,000 keys; compiled as code, a literal that large
// keeps over 100 MiB of the page's memory, while JSON.parse builds the same object in a third.
//
//   node scripts/vendor-ngrams.mjs <node_modules/eld/src/ngrams/small.js> <destination>
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const [source, destination] = process.argv.slice(2);
const text = fs.readFileSync(source, "utf8");
// The licence and authorship comment the file opens with stays at its head.
const header = /^\s*\/\*[\s\S]*?\*\/\n/.exec(text)?.[0] ?? "";
const { ngramsData } = await import(pathToFileURL(source).href);
const json = JSON.stringify(ngramsData);
fs.writeFileSync(destination, `${header}export const ngramsData = JSON.parse(${JSON.stringify(json)});\n`);
