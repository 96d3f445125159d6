export const HEADER: string;
export function generateTypes(md: string): string;
