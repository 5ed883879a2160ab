// A script module that nothing loads; its hash is listed by the asset table.
export const answer = 42;
