// Light pass: one light's diffuse light, shine and haze on every map pixel, accumulated over runs.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) readonly buffer LightU {
    layout(offset = 0) vec3 pos;
    layout(offset = 12) float size;
    layout(offset = 16) float fx;
    layout(offset = 20) float fy;
    layout(offset = 24) uint w;
    layout(offset = 28) uint h;
    layout(offset = 32) uint frame;
    layout(offset = 36) uint samples;
    layout(offset = 40) uint steps;
    layout(offset = 44) uint shadows;
    layout(offset = 48) float reach;
    layout(offset = 52) float spread;
    layout(offset = 56) float inner;
    layout(offset = 60) float outer;
    layout(offset = 64) vec3 aim;
    layout(offset = 76) uint cone;
    layout(offset = 80) uint glow;
    layout(offset = 84) uint count;
    layout(offset = 88) float long_;
    layout(offset = 92) uint band;  // the first row of groups of this dispatch
    layout(offset = 96) vec4 path[16];
} rec;

// The record's settings, copied once: on the processor-run device every read of a buffer is a
// loop over the lanes, so the loops read these copies.
struct Settings {
    vec3 pos;
    float size;
    float fx;
    float fy;
    uint w;
    uint h;
    uint frame;
    uint samples;
    uint steps;
    uint shadows;
    float reach;
    float spread;
    float inner;
    float outer;
    vec3 aim;
    uint cone;
    uint glow;
    uint count;
    float long_;
    uint band;
    uint levels;  // of the reduced depth map
};
Settings u;

layout(std430, binding = 1) readonly buffer GeoBuf { vec4 geo[]; };
layout(std430, binding = 2) readonly buffer AuxBuf { vec4 aux[]; };
layout(std430, binding = 3) buffer AccBuf { vec4 acc[]; };
layout(std430, binding = 4) readonly buffer TransBuf { float trans[]; };
layout(std430, binding = 5) readonly buffer BackBuf { vec4 back[]; };
layout(std430, binding = 6) readonly buffer FineBuf { vec2 fine[]; };
// Per pixel what the shadow march reads, side by side: distance and thickness (element 2i), the
// larger of depth step and detail height and translucency (2i + 1), read only for a blocker.
layout(std430, binding = 7) readonly buffer MarchBuf { vec2 marks[]; };

// Every read is clamped into its buffer: the small placeholder buffers are shorter than the map.
vec4 geo_at(uint j) { return geo[min(j, uint(geo.length()) - 1u)]; }
vec4 aux_at(uint j) { return aux[min(j, uint(aux.length()) - 1u)]; }
float trans_at(uint j) { return trans[min(j, uint(trans.length()) - 1u)]; }
vec4 back_at(uint j) { return back[min(j, uint(back.length()) - 1u)]; }
vec2 fine_at(uint j) { return fine[min(j, uint(fine.length()) - 1u)]; }

// Clamp as min(max()), defined also when lo > hi.
float clampw(float e, float lo, float hi) { return min(max(e, lo), hi); }

// Smooth step, also for a falling edge (e0 > e1).
float s(float e0, float e1, float x) {
    float t = clampw((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

uint state;
float rnd() {
    state = state * 747796405u + 2891336453u;
    uint v = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return float((v >> 22u) ^ v) / 4294967296.0;
}

vec3 sphere() {
    float z = 2.0 * rnd() - 1.0;
    float a = 6.2831853 * rnd();
    float r = sqrt(max(0.0, 1.0 - z * z));
    return vec3(r * cos(a), r * sin(a), z);
}

float beam(vec3 d) {
    if (u.cone == 0u) return 1.0;
    return s(u.outer, u.inner, dot(d, u.aim));
}

uint points() { return min(u.count, 16u); }

vec3 line_point(float f) {
    uint n = points();
    if (n < 2u) return rec.path[0].xyz;
    for (uint k = 1u; k < n; k++) {
        vec4 a = rec.path[k - 1u];
        vec4 b = rec.path[k];
        if (f <= b.w || k == n - 1u) {
            return mix(a.xyz, b.xyz, clampw((f - a.w) / max(b.w - a.w, 1e-6), 0.0, 1.0));
        }
    }
    return rec.path[0].xyz;
}

float line_distance(vec3 p) {
    uint n = points();
    float best = 1e9;
    for (uint k = 1u; k < n; k++) {
        vec3 a = rec.path[k - 1u].xyz;
        vec3 ab = rec.path[k].xyz - a;
        float t = clampw(dot(p - a, ab) / max(dot(ab, ab), 1e-8), 0.0, 1.0);
        best = min(best, length(p - (a + ab * t)));
    }
    return best;
}

uint pixel_of(vec2 p) {
    uint px = uint(clampw(floor(p.x * float(u.w)), 0.0, float(u.w - 1u)));
    uint py = uint(clampw(floor(p.y * float(u.h)), 0.0, float(u.h - 1u)));
    return py * u.w + px;
}

// a / b and a % b for b > 0: the processor-run device divides integers one lane at a time, so a
// float division gives the quotient and whole-number steps put it right.
uvec2 divmod(uint a, uint b) {
    uint q = uint(float(a) / float(b));
    while (q > 0u && q * b > a) q--;
    while (a - q * b >= b) q++;
    return uvec2(q, a - q * b);
}

// A number near n * 5 / 13 that shares no factor with n: stepping by it visits every one of
// n places once, each step far from the last.
uint far_step(uint n) {
    uint p = max((n * 5u) / 13u, 1u) | 1u;
    for (;;) {
        uint a = p, b = n;
        while (b != 0u) {
            uint t = divmod(a, b).y;
            a = b;
            b = t;
        }
        if (a == 1u) return divmod(p, max(n, 1u)).y;
        p += 2u;
    }
}

// The block of pixels this group lights. The processor-run device hands each of its threads one
// run of consecutive groups, and a light's cost gathers in some rows and columns; so consecutive
// groups go to blocks spread over the band (down its rows by one far step, along its columns by
// another, shifted by the row), each run then holds costly and cheap blocks alike. Every block
// of the band is still lit once, with the same numbers.
uvec2 block_of_group() {
    uint nx = gl_NumWorkGroups.x;
    uint ny = gl_NumWorkGroups.y;
    uint k = (gl_WorkGroupID.y - u.band) * nx + gl_WorkGroupID.x;
    uvec2 cr = divmod(k, ny);
    uint row = divmod(cr.y * far_step(ny), ny).y;
    uint col = divmod(cr.x * far_step(nx) + cr.y, nx).y;
    return uvec2(col, u.band + row);
}

// Steps of the shadow march a run.
const uint kRun = 8u;

// Point k of a shadow march from o along dir, as the march's steps place them.
vec3 march_point(vec3 o, vec3 dir, uint k, float jit) {
    return o + dir * 0.98 * pow((float(k) + jit) / float(u.steps), 1.5);
}

// One step of the shadow march: its point, the blocker there if any (the largest block so far
// in most, the second largest in next). True when the march ends here.
bool march_step(vec3 o, vec3 dir, float jit, uint k, float own, float z, vec3 n, vec3 P, inout float most,
                inout float next) {
    vec3 q = march_point(o, dir, k, jit);
    vec2 p = vec2(q.x / q.z * u.fx + 0.5, q.y / q.z * u.fy + 0.5);
    bool ended = q.z <= 0.02 || !(p.x >= 0.0 && p.x < 1.0 && p.y >= 0.0 && p.y < 1.0);
    if (!ended) {
        // pixel_of stays inside the map, and the march buffer always holds the whole map, so
        // the reads need no clamp (the march's most frequent work).
        uint j = pixel_of(p);
        vec2 mj = marks[2u * j];
        float behind = q.z - mj.x;
        if (behind > 0.0 && mj.y >= 0.0 && behind < mj.y + 0.01) {
            vec2 mk = marks[2u * j + 1u];
            float f = max(mk.x, own);
            float block = s(max(0.6 * f, 0.006 * q.z), max(1.6 * f, 0.01 * q.z), behind);
            if (u.glow == 1u) block *= 1.0 - mk.y * 0.95;
            block *= max(s(0.985, 0.95, dot(geo[j].xyz, n)),
                         s(max(0.012 * z, 1.25 * f), max(0.02 * z, 1.7 * f), abs(dot(q * mj.x / q.z - P, n))));
            if (block > most) {
                next = most;
                most = block;
            } else if (block > next) {
                next = block;
            }
            ended = next > 0.99;
        }
    }
    return ended;
}

// Whether no step between the march points qa and qb (the run's first point and the next run's)
// can meet a blocker or end the march: both lie in the frame and clear of the camera plane, and
// over every tile of the reduced depth map the run crosses, the run lies in front of every pixel
// that can block, or at most 0.5 % of its distance behind (the first smooth step of a block starts
// at 0.6 %), or farther behind than all of them reach.
// The steps between lie on the straight line between the two; the margins (slack in depth, a
// pixel around the box, a margin to the frame) cover rounding.
bool run_is_clear(vec3 qa, vec3 qb, float slack) {
    float zlo = min(qa.z, qb.z) - slack;
    float zhi = max(qa.z, qb.z) + slack;
    if (!(zlo > 0.1)) return false;
    vec2 pa = vec2(qa.x / qa.z * u.fx + 0.5, qa.y / qa.z * u.fy + 0.5);
    vec2 pb = vec2(qb.x / qb.z * u.fx + 0.5, qb.y / qb.z * u.fy + 0.5);
    vec2 lo = min(pa, pb);
    vec2 hi = max(pa, pb);
    if (!(lo.x > 0.001 && lo.y > 0.001 && hi.x < 0.999 && hi.y < 0.999)) return false;
    vec2 size = vec2(float(u.w), float(u.h));
    uvec2 a = uvec2(max(ivec2(floor(lo * size)) - 1, ivec2(0)));
    uvec2 b = min(uvec2(floor(hi * size)) + 1u, uvec2(u.w - 1u, u.h - 1u));
    // The level whose tiles are at least as wide as the box.
    uint span = max(b.x - a.x, b.y - a.y);
    uint l = min(uint(findMSB(span) + 1), u.levels);
    l = max(l, 1u);
    uint at = 2u * u.w * u.h;
    uint tw = (u.w + 1u) >> 1;
    for (uint i = 1u; i < l; i++) {
        at += tw * ((u.h + (1u << i) - 1u) >> i);
        tw = (u.w + (2u << i) - 1u) >> (i + 1u);
    }
    // A tile covers its neighbours to the right and below too.
    uvec2 ta = a >> l;
    vec2 t = marks[at + ta.y * tw + ta.x];
    return zhi * 0.995 < t.x || zlo > t.y * 1.000001;
}

void main() {
    u.pos = rec.pos;
    u.size = rec.size;
    u.fx = rec.fx;
    u.fy = rec.fy;
    u.w = rec.w;
    u.h = rec.h;
    u.frame = rec.frame;
    u.samples = rec.samples;
    u.steps = rec.steps;
    u.shadows = rec.shadows;
    u.reach = rec.reach;
    u.spread = rec.spread;
    u.inner = rec.inner;
    u.outer = rec.outer;
    u.aim = rec.aim;
    u.cone = rec.cone;
    u.glow = rec.glow;
    u.count = rec.count;
    u.long_ = rec.long_;
    u.band = rec.band;
    u.levels = 1u;
    while (max(u.w, u.h) > (2u << u.levels)) u.levels++;
    uvec2 block = block_of_group();
    uint x = block.x * 8u + gl_LocalInvocationID.x;
    uint y = block.y * 8u + gl_LocalInvocationID.y;
    if (x >= u.w || y >= u.h) return;
    uint i = y * u.w + x;
    if (i >= uint(acc.length())) return;

    state = i * 7919u + 104729u;
    rnd();
    float start = rnd();
    state = i * 1973u + u.frame * 9277u + 26699u;
    rnd();

    vec4 g = geo_at(i);
    vec4 m = aux_at(i);
    float T = 0.0;
    float glass_w = 1.0;
    float shine_w = 1.0;
    if (u.glow == 1u) {
        T = trans_at(i);
        float clear = s(0.8, 0.95, T);
        if (clear > 0.0) {
            if ((u.frame & 1u) == 1u) {
                g = back_at(i);
                glass_w = 2.0 * clear;
                shine_w = 0.0;
                T = 0.0;
            } else {
                glass_w = 2.0 * (1.0 - clear);
                shine_w = 2.0;
            }
        }
    }

    float z = g.w;
    vec3 n = g.xyz;
    float uu = (float(x) + 0.5) / float(u.w) - 0.5;
    float vv = (float(y) + 0.5) / float(u.h) - 0.5;
    vec3 P = vec3(uu / u.fx * z, vv / u.fy * z, z);
    vec3 V = normalize(-P);

    // How much the direction map wobbles around this pixel.
    vec3 sum = n;
    float cnt = 1.0;
    for (int dy = -2; dy <= 2; dy += 2) {
        for (int dx = -2; dx <= 2; dx += 2) {
            if (dx == 0 && dy == 0) continue;
            int xx = clamp(int(x) + dx, 0, int(u.w) - 1);
            int yy = clamp(int(y) + dy, 0, int(u.h) - 1);
            vec4 o = geo_at(uint(yy) * u.w + uint(xx));
            if (abs(o.w - z) < 0.03 * z) {
                sum += o.xyz;
                cnt += 1.0;
            }
        }
    }
    float even = clampw(length(sum) / cnt, 0.5, 1.0);
    float wobble = (1.0 - even) / even;
    vec3 ns = normalize(sum);

    float my2 = m.y * m.y;
    float rough = clampw(pow(my2 * my2 + 40.0 * (wobble + 0.00003), 0.25), 0.15, 1.0);
    float f0 = mix(0.04, 0.85, m.z);

    // The light's line along the view through its centre.
    float far = length(u.pos);
    vec3 axis = u.pos / far;
    float half_ = u.spread * 0.5 * far / u.pos.z;
    float t0 = max(-half_, -0.9 * far);
    float t1 = half_;
    float tp = dot(P - u.pos, axis);
    vec3 near = u.pos + axis * clampw(tp, t0, t1);
    float side = max(length(P - u.pos - axis * tp), 0.05);
    float a0 = atan((t0 - tp) / side);
    float a1 = atan((t1 - tp) / side);
    float soft = 0.02 + 0.025 * min(2.0 * u.spread, 1.0);

    // Mirror point on the line.
    vec3 R = reflect(-V, ns);
    vec3 L0 = u.pos - P;
    float wide = a1 - a0;
    float cR = dot(L0, R);
    float cA = dot(L0, axis);
    float bb = dot(R, axis);
    float den = bb * cA - cR;
    if (den > 0.0) {
        den = max(den, 1e-5);
    } else {
        den = min(den, -1e-5);
    }
    float peak = clampw(atan(((cR * cA - bb * dot(L0, L0)) / den - tp) / side), a0, a1);
    vec3 Lm = L0 + axis * (tp + side * tan(peak));
    float lm = max(length(Lm), 1e-3);
    float off = length(Lm / lm - R);
    bool drawn = u.count > 1u;

    // Shine blur.
    vec2 fi = fine_at(i);
    float blur = (u.size + fi.x) / lm;
    if (drawn) blur = (u.size + fi.x + u.long_ * 0.007) / max(line_distance(P), 1e-3);
    float r2o = rough * rough;
    float keep = min(r2o / max(0.1 * blur, 1e-4), 1.0);
    float wider = min(r2o + 0.4 * blur * (1.0 - keep), 1.0);
    float s2 = wider * wider;
    float om = max(sqrt(4.0 * s2 + off * off + keep * keep * blur * blur), 0.01);
    float c0 = atan((a0 - peak) / om);
    float c1 = atan((a1 - peak) / om);
    bool aimed = shine_w > 0.0 && wide > 0.01;

    float unsure = fi.x;
    float dsum = 0.0;
    float ssum = 0.0;
    for (uint sm = 0u; sm < u.samples; sm++) {
        vec3 jitter = sphere() * u.size;
        float pick = fract(start + float(u.frame * u.samples + sm) * 0.618034);
        float a = mix(a0, a1, pick);
        float fair = 1.0;
        if (aimed) {
            if (((sm + u.frame / 2u) & 1u) == 1u) {
                a = clampw(peak + om * tan(mix(c0, c1, pick)), a0, a1);
            }
            float q = (a - peak) / om;
            fair = 2.0 / (1.0 + wide / ((c1 - c0) * om * (1.0 + q * q)));
        }
        vec3 src = u.pos + axis * clampw(tp + side * tan(a), t0, t1);
        vec3 close_ = near;
        if (drawn) {
            src = line_point(pick);
            close_ = src;
        }
        vec3 Lc = src - P;
        vec3 shift = jitter + axis * (2.0 * rnd() - 1.0) * unsure * 1.8;
        vec3 Lp = src + shift;
        vec3 cj = close_ + jitter - P;
        float r2 = dot(cj, cj);
        vec3 l = (Lp - P) / max(length(Lp - P), 1e-3);
        float ndl = dot(n, l);

        float wrap = mix(0.12, 0.25, m.w);
        float diffuse = max(0.0, ndl * (1.0 - wrap) + wrap);
        if (T > 0.0) diffuse = diffuse * (1.0 - 0.4 * T) + T * max(-ndl, 0.0);
        float outb = beam(-l);
        if (diffuse <= 0.0 || outb <= 0.0) continue;

        float lit = 1.0;
        if (u.shadows == 1u) {
            float sgn = (T > 0.0 && ndl < 0.0) ? -1.0 : 1.0;
            vec3 o = P + n * (sgn * 0.004) * z;
            vec3 dir = Lp - o;
            float jit = rnd();
            float most = 0.0;
            float next = 0.0;
            // The march's own part of f, the same for every step.
            float own = max(unsure, fi.y);
            // The steps go in runs: a run that the reduced depth map shows clear is passed over.
            float slack = 1e-5 * (abs(o.z) + abs(dir.z)) + 1e-6;
            bool ended = false;
            for (uint k0 = 0u; k0 < u.steps && !ended; k0 += kRun) {
                uint k1 = min(k0 + kRun, u.steps);
                if (run_is_clear(march_point(o, dir, k0, jit), march_point(o, dir, k1, jit), slack)) continue;
                for (uint k = k0; k < k1 && !ended; k++) ended = march_step(o, dir, jit, k, own, z, n, P, most, next);
            }
            lit = 1.0 - 0.4 * most - 0.6 * next;
        }

        float E = outb * lit / (r2 + soft) * pow(1.0 + r2 / 0.25, 1.0 - 1.0 / u.reach);

        vec3 H = normalize(normalize(Lc + shift * keep) + V);
        float nl = max(ndl, 0.0);
        float ndh = max(dot(ns, H), 0.0);
        float ndv = max(dot(ns, V), 0.08);
        float vdh = max(dot(V, H), 0.0);
        float dd = ndh * ndh * (s2 - 1.0) + 1.0;
        float Dg = s2 / (3.14159 * dd * dd);
        float k2 = (rough + 1.0) * (rough + 1.0) / 8.0;
        float Gv = 1.0 / ((nl * (1.0 - k2) + k2) * (ndv * (1.0 - k2) + k2) * 4.0);
        float fv = 1.0 - vdh;
        float Fr = f0 + (1.0 - f0) * (fv * fv * fv * fv * fv);
        float shine = min(3.14159 * Dg * Gv * Fr * nl, 12.0);

        dsum += fair * diffuse * glass_w * E;
        ssum += fair * shine * shine_w * E;
    }

    // Haze: light scattered towards the camera along the view ray.
    float Lv = length(P);
    vec3 dv = P / Lv;
    float hf = fract((float(u.frame) + 0.5) * 0.618034);
    vec3 hp = u.pos + axis * mix(t0, t1, hf);
    if (drawn) hp = line_point(hf);
    float b = dot(hp, dv);
    float hh = sqrt(max(dot(hp, hp) - b * b, 0.0) + u.size * u.size * 0.25 + 0.0004);
    float h0 = -atan(b / hh);
    float h1 = atan((Lv - b) / hh);
    float seen = 1.0;
    if (u.cone == 1u) {
        float total = 0.0;
        for (uint sm = 0u; sm < u.samples; sm++) {
            float t = b + hh * tan(mix(h0, h1, (float(sm) + rnd()) / float(u.samples)));
            total += beam(normalize(dv * t - hp + vec3(0.0, 0.0, 1e-6)));
        }
        seen = total / float(u.samples);
    }
    float haze = seen * (h1 - h0) / hh * pow(1.0 + hh * hh / 0.25, min(0.0, 1.0 - 1.0 / u.reach));

    vec4 res = vec4(dsum, ssum, haze * float(u.samples), float(u.samples));
    if (u.frame == 0u) {
        acc[i] = res;
    } else {
        acc[i] += res;
    }
}
