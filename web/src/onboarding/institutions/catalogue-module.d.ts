// The institution catalogue, generated at build time from the world universities data set.
declare module "virtual:institution-catalogue" {
  const catalogue: ReadonlyArray<{ n: string; c: string; r: string }>;
  export default catalogue;
}
