// Writes src/api/types.gen.ts from the TypeScript block under "## Shapes" in
// docs/api.md, so the panel's request and answer types are the documented
// ones. `node scripts/gen-api.mjs` writes the file; a unit test runs
// generateTypes() and fails when the committed file differs.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const HEADER =
  '// Generated from docs/api.md ("## Shapes") by `npm run gen:api`; edit the document, not this file.\n';

/** The module text for a docs/api.md text; throws when the block is missing. */
export function generateTypes(md) {
  const section = md.split(/^## Shapes\s*$/m)[1];
  if (section === undefined) throw new Error('docs/api.md has no "## Shapes" section');
  const block = /^```ts\n([\s\S]*?)^```$/m.exec(section);
  if (!block) throw new Error('docs/api.md: "## Shapes" has no ```ts block');
  const body = block[1].replace(/^(interface|type) /gm, 'export $1 ');
  return `${HEADER}\n${body}`;
}

const here = dirname(fileURLToPath(import.meta.url));
if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const md = readFileSync(join(here, '..', '..', 'docs', 'api.md'), 'utf8');
  writeFileSync(join(here, '..', 'src', 'api', 'types.gen.ts'), generateTypes(md));
}
