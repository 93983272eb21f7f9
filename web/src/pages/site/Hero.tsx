// The landing page's hero: the headline beside a slowly turning three.js figure (under it on a
// narrow page), never behind it. The animation is loaded after the first paint, pauses while the
// hero is off screen, stays still for visitors who ask for reduced motion, and leaves the plain
// backdrop where WebGL is not available.

import { useEffect, useRef, type ReactNode } from "react";

export function Hero({ children }: { children: ReactNode }) {
  const canvasHost = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const host = canvasHost.current;
    if (!host) return;
    let disposed = false;
    let cleanup = () => {};
    void import("three").then((THREE) => {
      if (disposed) return;
      let renderer: InstanceType<typeof THREE.WebGLRenderer>;
      try {
        renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
      } catch {
        return;
      }
      const still = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
      const scene = new THREE.Scene();
      const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 100);
      camera.position.z = 6;
      const geometry = new THREE.IcosahedronGeometry(1.8, 1);
      // The figure is drawn in the brand's teal, read from the token sheet.
      const brand = getComputedStyle(host).getPropertyValue("--color-brand").trim();
      const material = new THREE.MeshBasicMaterial({ color: new THREE.Color(brand || "white"), wireframe: true, transparent: true, opacity: 0.55 });
      const figure = new THREE.Mesh(geometry, material);
      scene.add(figure);
      renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
      renderer.domElement.setAttribute("aria-hidden", "true");
      renderer.domElement.className = "hero__canvas";
      host.appendChild(renderer.domElement);

      const resize = () => {
        const { width, height } = host.getBoundingClientRect();
        if (width === 0 || height === 0) return;
        renderer.setSize(width, height, false);
        camera.aspect = width / height;
        camera.updateProjectionMatrix();
      };
      resize();
      let visible = true;
      let frame = 0;
      const draw = () => {
        frame = 0;
        figure.rotation.x += 0.0025;
        figure.rotation.y += 0.004;
        renderer.render(scene, camera);
        if (!still && visible) frame = requestAnimationFrame(draw);
      };
      draw();
      const observer = typeof IntersectionObserver !== "undefined"
        ? new IntersectionObserver(([entry]) => {
            visible = entry?.isIntersecting ?? true;
            if (visible && !still && frame === 0) frame = requestAnimationFrame(draw);
          })
        : null;
      observer?.observe(host);
      window.addEventListener("resize", resize);
      cleanup = () => {
        cancelAnimationFrame(frame);
        observer?.disconnect();
        window.removeEventListener("resize", resize);
        geometry.dispose();
        material.dispose();
        renderer.dispose();
        renderer.domElement.remove();
      };
    }, () => {});
    return () => {
      disposed = true;
      cleanup();
    };
  }, []);
  return (
    <section className="hero">
      <div className="hero__art" ref={canvasHost} />
      <div className="hero__text">{children}</div>
    </section>
  );
}
