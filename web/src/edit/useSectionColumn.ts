// The edit dialog's scrolling column of three sections: which section is current as the user scrolls, and a
// smooth scroll to a chosen one.
import { useRef, useState } from "react";

const SECTION_GAP = 8;
const CURRENT_SLACK = 34;

export function useSectionColumn() {
  const column = useRef<HTMLDivElement>(null);
  const sectionRefs = [useRef<HTMLElement>(null), useRef<HTMLElement>(null), useRef<HTMLElement>(null)];
  const [current, setCurrent] = useState(0);

  const scrollTo = (index: number) => {
    const scroller = column.current;
    const section = sectionRefs[index]?.current;
    setCurrent(index);
    if (!scroller || !section) return;
    // The column is the sections' offset parent: their offsets are measured from its content top.
    const top = section.offsetTop - SECTION_GAP;
    if (typeof scroller.scrollTo === "function") scroller.scrollTo({ top, behavior: "smooth" });
    else scroller.scrollTop = top;
  };

  const onScroll = () => {
    const scroller = column.current;
    if (!scroller) return;
    if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 2) {
      setCurrent(2);
      return;
    }
    let last = 0;
    sectionRefs.forEach((ref, index) => {
      const section = ref.current;
      if (section && section.offsetTop - scroller.scrollTop <= CURRENT_SLACK) last = index;
    });
    setCurrent(last);
  };

  /** Back to the first section, scrolled to the top (at each opening). */
  const reset = () => {
    setCurrent(0);
    if (column.current) column.current.scrollTop = 0;
  };

  return { column, sectionRefs, current, scrollTo, onScroll, reset };
}
