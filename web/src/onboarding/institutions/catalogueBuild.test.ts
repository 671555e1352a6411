import { describe, expect, it } from "vitest";
import { buildCatalogue, carriesAddress, catalogueProblems, dataSuffixes, FEATURED_NAMES } from "../../../scripts/institution-catalogue.mjs";
import { countryName } from "./country";

const SUFFIXES = new Set(["au", "uk", "org", "fr", "edu", "in", "de"]);

describe("the institution catalogue's build", () => {
  it.each([
    ["CQUniversity [https://www.cqu.edu.au/]", true],
    ["Ecole Itescia, Cergy, www.itescia.fr", true],
    ["La Salle Saint Nicolas ( ' st-nicolas.org , st-nicolas.fr')", true],
    ["kings.edu.au", true],
    ["Canons High School, Shaldon Road, Edgware, HA87 6AN", true],
    ["Institut Donbosco Verviers : Rue des Alliés 70, 4800 Verviers", true],
    ["Szkoła Podstawowa nr 7 im. Erazma z Rotterdamu, ul. Galileusza 14, 60-158 Poznań", true],
    ["Dyal Singh College, University Of Delhi, New Delhi, India - 110003", true],
    ["Hills Road Sixth Form College", false],
    ["Lincoln Way Community High School District 210", false],
    ["Universitas 17 Agustus 1945 Surabaya", false],
    ["University of St. Gallen", false],
    ["Berufliches Schulzentrum e.o.plauen", false],
    ["010138 CIFP MENDIZABALA LHII", false],
  ])("%j carries an address: %s", (name, carries) => {
    expect(carriesAddress(name, SUFFIXES)).toBe(carries);
  });

  it("refuses a list that still holds an address or lacks a featured institution", () => {
    const records = [
      { n: "Imperial College London", c: "United Kingdom", r: "GB" },
      { n: "CQUniversity [https://www.cqu.edu.au/]", c: "Australia", r: "AU" },
      { n: "Sorbonne", c: "France", r: "FR" },
      { n: "Sorbonne", c: "Belgium", r: "BE" },
    ];
    expect(catalogueProblems(records, SUFFIXES, ["Imperial College London", "Sorbonne", "EPFL - EPF Lausanne"])).toEqual([
      "an address in a name: CQUniversity [https://www.cqu.edu.au/]",
      'the featured institution "Sorbonne" is in the catalogue 2 times, not once',
      'the featured institution "EPFL - EPF Lausanne" is in the catalogue 0 times, not once',
    ]);
  });

  it("the built catalogue passes its own check, names each country's region and holds every featured name once", () => {
    const records = buildCatalogue();
    expect(catalogueProblems(records, dataSuffixes())).toEqual([]);
    expect(records.length).toBeGreaterThan(18_000);
    expect(records.every((record) => /^[A-Z]{2}$/.test(record.r))).toBe(true);
    for (const name of FEATURED_NAMES) expect(records.filter((record) => record.n === name)).toHaveLength(1);
  }, 120_000);
});

describe("country names", () => {
  it("a region code or an English name reads in the page's language; an unknown text stays as it is", () => {
    expect(countryName({ c: "Switzerland", r: "CH" }, "fr")).toBe("Suisse");
    expect(countryName({ c: "United Kingdom" }, "fr")).toBe("Royaume-Uni");
    expect(countryName({ c: "United States" }, "en")).toBe("United States");
    expect(countryName({ c: "Narnia" }, "fr")).toBe("Narnia");
    expect(countryName({ c: "" }, "fr")).toBe("");
  });
});
