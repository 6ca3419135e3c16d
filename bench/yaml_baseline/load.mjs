// Loads one YAML file with js-yaml, as the refresh benchmark's baseline: node bench/yaml_baseline/load.mjs FILE
import { readFileSync } from "node:fs";
import { load } from "js-yaml";

const document = load(readFileSync(process.argv[2], "utf8"));
if (document === null || typeof document !== "object") process.exit(1);
