# The vantrel image: the statically linked binary alone, on no base image,
# so building it pulls nothing. Built by scripts/package.sh, which puts the
# stripped static binary and LICENSE in the build context and passes the
# project's version.
FROM scratch
ARG VERSION=unknown
LABEL org.opencontainers.image.title="vantrel" \
      org.opencontainers.image.description="request-counting HTTP service with Prometheus metrics" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT"
COPY LICENSE /LICENSE
COPY vantrel /vantrel
# nobody: the service needs no privilege and writes no files.
USER 65534:65534
EXPOSE 8085
# podman stop, Docker and Kubernetes send SIGQUIT, the graceful stop: the
# service stops accepting, answers the requests that have arrived and exits 0
# within 10 s, also as PID 1. SIGTERM still ends it at once (status 143).
STOPSIGNAL SIGQUIT
ENTRYPOINT ["/vantrel"]
