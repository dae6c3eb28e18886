// Offline checks of deploy/kubernetes: every object the kustomization names
// validates against the Kubernetes API schemas (kubernetes-models), and the
// objects say what the service needs (the hardening of deploy/vantrel.service,
// probes on /metrics, selectors that meet, the image tagged with the
// project's version). Each fault in a table of broken copies must be caught,
// so a check that passes everything fails the run.
// Usage: node check_manifests.mjs DIR VERSION          check, print a summary
//        node check_manifests.mjs DIR VERSION --pod    print the pod's container as JSON
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments, parse } from "yaml";

const [dir, version, mode] = process.argv.slice(2);
if (!dir || !version) {
    console.error("usage: check_manifests.mjs DIR VERSION [--pod]");
    process.exit(2);
}

const kustomization = parse(readFileSync(join(dir, "kustomization.yaml"), "utf8"));
const objects = [];
for (const file of kustomization.resources ?? []) {
    const path = join(dir, file);
    if (!existsSync(path)) throw new Error(`kustomization names ${file}, which does not exist`);
    for (const document of parseAllDocuments(readFileSync(path, "utf8"))) {
        if (document.errors.length) throw new Error(`${file}: ${document.errors[0].message}`);
        objects.push({ file, object: document.toJS() });
    }
}

// The schema of an apiVersion and kind, as the API server would apply it.
async function schemaErrors(object) {
    const module = await import(`kubernetes-models/${object.apiVersion}`).catch(() => null);
    const Model = module?.[object.kind];
    if (!Model) return [`no schema for ${object.apiVersion} ${object.kind}`];
    try {
        new Model(object).validate();
        return [];
    } catch (error) {
        return [String(error.message ?? error).split("\n")[0]];
    }
}

const byKind = (all, kind) => all.filter((o) => o.kind === kind);
// The image a container runs once the kustomization's "images" apply.
function imageOf(container, kustomize) {
    const [name, tag] = String(container.image).split(":");
    const override = (kustomize.images ?? []).find((i) => i.name === name);
    return `${override?.newName ?? name}:${override?.newTag ?? tag}`;
}
const matches = (selector, labels) =>
    Object.entries(selector ?? {}).every(([key, value]) => labels?.[key] === value);
const mebibytes = (quantity) => {
    const m = /^(\d+)(Mi|Gi)$/.exec(String(quantity));
    return m ? Number(m[1]) * (m[2] === "Gi" ? 1024 : 1) : NaN;
};
const millicores = (quantity) => {
    const m = /^(\d+)(m?)$/.exec(String(quantity));
    return m ? Number(m[1]) * (m[2] ? 1 : 1000) : NaN;
};

// What the service needs of the objects, as a list of faults.
function semanticErrors(all, kustomize) {
    const errors = [];
    const check = (ok, what) => ok || errors.push(what);
    const [deployment] = byKind(all, "Deployment");
    const [service] = byKind(all, "Service");
    const [budget] = byKind(all, "PodDisruptionBudget");
    if (!deployment || !service || !budget) return ["a Deployment, a Service and a PodDisruptionBudget are needed"];
    const desired = deployment.spec;
    const pod = desired.template.spec;
    const podLabels = desired.template.metadata?.labels;
    check(desired.replicas === 3, "the Deployment runs 3 replicas");
    check(matches(desired.selector?.matchLabels, podLabels), "the Deployment's selector matches its pods");
    check(matches(service.spec?.selector, podLabels), "the Service selects the pods");
    check(Object.keys(service.spec?.selector ?? {}).length > 0, "the Service has a selector");
    check(matches(budget.spec?.selector?.matchLabels, podLabels), "the PodDisruptionBudget selects the pods");
    check(budget.spec?.maxUnavailable === 1 || budget.spec?.minAvailable === 2, "the budget keeps 2 of 3 pods");
    check(pod.containers?.length === 1, "one container");
    const container = pod.containers?.[0] ?? {};
    // The stop signal (the image's SIGQUIT) closes the service's port at
    // once: it must wait until the endpoints drop the pod. The grace period,
    // which counts from the hook's start, must cover that wait and the
    // graceful stop's 10 s, and little more.
    const preStopSleep = container.lifecycle?.preStop?.sleep?.seconds;
    check(Number.isInteger(preStopSleep) && preStopSleep >= 5, "a pre-stop sleep of at least 5 s before the stop signal");
    const grace = pod.terminationGracePeriodSeconds;
    check(
        grace >= preStopSleep + 10 && grace <= preStopSleep + 20,
        "a grace period that covers the pre-stop sleep and the graceful stop's 10 s, by at most 10 s more",
    );
    const rolling = desired.strategy?.rollingUpdate ?? {};
    check(
        desired.strategy?.type === "RollingUpdate" && rolling.maxUnavailable === 0 && rolling.maxSurge === 1 && desired.minReadySeconds > 0,
        "a rollout that removes an old pod only after a new one has been ready for a while, one at a time",
    );
    const tag = imageOf(container, kustomize).split(":")[1];
    check(tag === version, `the image's tag is the project's version ${version}, not ${tag}`);
    const port = (container.ports ?? []).find((p) => p.containerPort === 8085);
    check(port?.protocol === "TCP" && port?.name, "the container names its port 8085/TCP");
    const portOf = (ref) => (typeof ref === "number" ? ref : (container.ports ?? []).find((p) => p.name === ref)?.containerPort);
    check((service.spec?.ports ?? []).every((p) => portOf(p.targetPort ?? p.port) === 8085), "the Service sends to port 8085");
    for (const name of ["readinessProbe", "livenessProbe"]) {
        const probe = container[name]?.httpGet;
        check(probe?.path === "/metrics", `the ${name} asks /metrics (every /Hello is counted and answers 500)`);
        check(portOf(probe?.port) === 8085, `the ${name} asks port 8085`);
    }
    const security = container.securityContext ?? {};
    check(security.runAsUser === 65534 && security.runAsGroup === 65534, "the container runs as 65534:65534");
    check(security.runAsNonRoot === true, "runAsNonRoot");
    check(security.readOnlyRootFilesystem === true, "a read-only root file system");
    check(security.allowPrivilegeEscalation === false, "no privilege escalation");
    check(security.privileged !== true, "not privileged");
    check(JSON.stringify(security.capabilities?.drop) === '["ALL"]' && !security.capabilities?.add, "every capability dropped");
    const seccomp = security.seccompProfile?.type ?? pod.securityContext?.seccompProfile?.type;
    check(seccomp === "RuntimeDefault", "the runtime's default seccomp profile");
    const { requests = {}, limits = {} } = container.resources ?? {};
    // The header budget (128 MiB) and 32 MiB of slack must fit under the
    // limit, or the attacks the budget stops end in an OOM kill instead.
    check(mebibytes(limits.memory) >= 160, "a memory limit of at least 160 MiB (128 MiB header budget + slack)");
    // Requests equal to limits, for both resources, put the pod in the
    // Guaranteed QoS class: the last a node under memory pressure evicts.
    // A request left out is the limit's, as the API server defaults it.
    const memoryRequest = mebibytes(requests.memory ?? limits.memory);
    const cpuRequest = millicores(requests.cpu ?? limits.cpu);
    check(memoryRequest === mebibytes(limits.memory), "a memory request equal to the limit (Guaranteed QoS)");
    check(cpuRequest === millicores(limits.cpu), "a CPU request equal to the limit (Guaranteed QoS)");
    return errors;
}

async function allErrors(all, kustomize) {
    const errors = [];
    for (const object of all) errors.push(...(await schemaErrors(object)).map((e) => `${object.kind}: ${e}`));
    return errors.concat(semanticErrors(all, kustomize));
}

const manifests = objects.map((o) => o.object);
const containerOf = (all) => byKind(all, "Deployment")[0].spec.template.spec.containers[0];

if (mode === "--pod") {
    const deployment = byKind(manifests, "Deployment")[0];
    const container = containerOf(manifests);
    console.log(JSON.stringify({ ...container, image: imageOf(container, kustomization), pod: deployment.spec.template.spec }));
    process.exit(0);
}

const errors = await allErrors(manifests, kustomization);
if (errors.length) {
    console.error(`FAIL: deploy/kubernetes:\n  ${errors.join("\n  ")}`);
    process.exit(1);
}
for (const { file, object } of objects) console.log(`${file}: ${object.apiVersion} ${object.kind} ${object.metadata?.name}: valid`);

// Broken copies: each must be caught, by the schema or by the checks above.
const faults = [
    ["replicas as a string", (all) => (byKind(all, "Deployment")[0].spec.replicas = "3")],
    ["a container port as a string", (all) => (containerOf(all).ports[0].containerPort = "8085")],
    ["a container without a name", (all) => delete containerOf(all).name],
    ["a Service port as a string", (all) => (byKind(all, "Service")[0].spec.ports[0].port = "http")],
    ["a budget with a selector as a list", (all) => (byKind(all, "PodDisruptionBudget")[0].spec.selector = [])],
    ["two replicas", (all) => (byKind(all, "Deployment")[0].spec.replicas = 2)],
    ["a readiness probe on /Hello", (all) => (containerOf(all).readinessProbe.httpGet.path = "/Hello")],
    ["a liveness probe on another port", (all) => (containerOf(all).livenessProbe.httpGet.port = 8080)],
    ["root", (all) => (containerOf(all).securityContext.runAsUser = 0)],
    ["a writable root", (all) => (containerOf(all).securityContext.readOnlyRootFilesystem = false)],
    ["privilege escalation", (all) => delete containerOf(all).securityContext.allowPrivilegeEscalation],
    ["a capability kept", (all) => (containerOf(all).securityContext.capabilities = { drop: ["NET_RAW"] })],
    ["no seccomp profile", (all) => delete containerOf(all).securityContext.seccompProfile],
    ["a memory limit under the header budget", (all) => {
        const { resources } = containerOf(all);
        resources.limits.memory = resources.requests.memory = "128Mi";
    }],
    ["a memory request under the limit (Burstable)", (all) => (containerOf(all).resources.requests.memory = "16Mi")],
    ["a CPU request under the limit (Burstable)", (all) => (containerOf(all).resources.requests.cpu = "100m")],
    ["the default grace period", (all) => delete byKind(all, "Deployment")[0].spec.template.spec.terminationGracePeriodSeconds],
    ["no pre-stop sleep", (all) => delete containerOf(all).lifecycle],
    ["a pre-stop sleep as a string", (all) => (containerOf(all).lifecycle.preStop.sleep.seconds = "10")],
    ["a pre-stop sleep without its seconds", (all) => (containerOf(all).lifecycle.preStop.sleep = {})],
    ["a grace period the pre-stop sleep uses up", (all) => {
        const pod = byKind(all, "Deployment")[0].spec.template.spec;
        pod.terminationGracePeriodSeconds = containerOf(all).lifecycle.preStop.sleep.seconds;
    }],
    ["a grace period that cuts the graceful stop short", (all) => {
        const pod = byKind(all, "Deployment")[0].spec.template.spec;
        pod.terminationGracePeriodSeconds = containerOf(all).lifecycle.preStop.sleep.seconds + 5;
    }],
    ["a rollout that takes a pod away first", (all) => (byKind(all, "Deployment")[0].spec.strategy.rollingUpdate.maxUnavailable = 1)],
    ["a new pod trusted as soon as it is ready", (all) => delete byKind(all, "Deployment")[0].spec.minReadySeconds],
    ["a Service selecting other pods", (all) => (byKind(all, "Service")[0].spec.selector = { app: "other" })],
    ["another image tag", (all, kustomize) => (kustomize.images[0].newTag = "0.0.1")],
];
let caught = 0;
for (const [name, breakIt] of faults) {
    const copy = structuredClone(manifests);
    const kustomize = structuredClone(kustomization);
    breakIt(copy, kustomize);
    const found = await allErrors(copy, kustomize);
    if (found.length === 0) {
        console.error(`FAIL: a manifest with ${name} passes`);
        process.exit(1);
    }
    caught++;
    console.log(`caught ${name}: ${found[0]}`);
}
console.log(`${objects.length} objects valid; ${caught} of ${faults.length} broken copies caught`);
