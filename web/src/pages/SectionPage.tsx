// A full page that shows only its heading: the place of a section whose content lives elsewhere.

export function SectionPage({ title }: { title: string }) {
  return (
    <main className="page">
      <h1>{title}</h1>
    </main>
  );
}
